/*
 * Serves a small HTTP interface that takes image uploads and reports plate-solving progress as
 * JSON. start opens the listening socket and launches an acceptor thread running serve, which
 * handles and closes each connection before accepting the next. handle reads the request head,
 * routes GET /api/status to status_json, and sends PUT or POST /api/upload through header checks
 * and a body read into solve. solve stops any running worker through abort_, then starts a new
 * worker that calls solve_image and, under mutex_, publishes result_, state_ and message_ only
 * while its job number is still the newest. stop joins the acceptor before closing the listening
 * socket, then aborts and joins the worker.
 */
#include "indigo/solver/astrometry_service.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <tuple>

#include "../net/Socket.h"

namespace velmora::solver {

namespace {

// Once the buffered head passes 16 KiB without its closing blank line, the request is answered
// with 431.
constexpr std::size_t kHeaderLimit = 16 << 10;
// The same value serves as the send timeout set on each accepted socket.
constexpr double kReadTimeout = 15;  // seconds without a byte before a request is dropped

// The cast to unsigned char keeps tolower defined for bytes above 127.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// Strips spaces and tabs from both ends and a trailing carriage return, e.g. "  text/plain\r"
// becomes "text/plain".
std::string trim(const std::string &s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
  return s.substr(a, b - a);
}

std::string json_text(const std::string &s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') out += '\\', out += char(c);
    else if (c < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else out += char(c);
  }
  return out + "\"";
}

// %.12g gives up to 12 significant digits without trailing zeros, e.g. 1.5 prints as 1.5 and 1e-7
// as 1e-07.
std::string json_number(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.12g", v);
  return b;
}

// Connection: close matches serve, which closes the socket after each request; the body is sent
// only if the head went out in full, through the short-circuit of &&.
void answer(int fd, int code, const char *reason, const std::string &json) {
  std::string head = "HTTP/1.1 " + std::to_string(code) + " " + reason +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
                     "\r\nConnection: close\r\n\r\n";
  net::sendAll(fd, head.data(), head.size()) && net::sendAll(fd, json.data(), json.size());
}

// The error shape every failing route answers with.
std::string error_json(const std::string &why) {
  return "{\"status\": \"error\", \"errormessage\": " + json_text(why) + "}";
}

// A number header: absent leaves `out` alone; present must be a finite number.
bool number_header(const std::map<std::string, std::string> &h, const char *name, double &out, bool &present) {
  // present is cleared first so an earlier value of the caller's flag never survives a missing
  // header.
  present = false;
  auto it = h.find(name);
  if (it == h.end()) return true;
  const char *s = it->second.c_str();
  char *end = nullptr;
  const double v = std::strtod(s, &end);
  // The whole text must parse and be finite: an empty value, "12abc", "inf" or "nan" all fail.
  if (end == s || *end || !std::isfinite(v)) return false;
  out = v;
  present = true;
  return true;
}

// ".fits" from attachment; filename="image.fits": only the extension, letters and digits.
std::string format_of(const std::string &disposition) {
  // The search is case-insensitive, but the name is cut from the original text at the same offset,
  // 9 being the length of filename=. Example: filename="M31.FITS" gives .fits, filename=x.tar.gz
  // gives .gz, and a name without a dot or with an extension over 8 characters gives an empty
  // string.
  const size_t f = lower(disposition).find("filename=");
  if (f == std::string::npos) return {};
  std::string name = disposition.substr(f + 9);
  // A quoted name ends at the next quote, an unquoted one at the next semicolon or at the end.
  if (!name.empty() && name[0] == '"') {
    name = name.substr(1);
    name = name.substr(0, name.find('"'));
  } else {
    name = name.substr(0, name.find(';'));
  }
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  std::string ext = lower(name.substr(dot + 1));
  if (ext.empty() || ext.size() > 8 || !std::all_of(ext.begin(), ext.end(), [](unsigned char c) { return std::isalnum(c); }))
    return {};
  return "." + ext;
}

}  // namespace

// Calling stop first means a second start never leaves an earlier acceptor or worker running; when
// the socket cannot be opened no thread is started.
bool AstrometryService::start(int port, bool local_only, std::string &error) {
  stop();
  listen_fd_ = net::listenTcp(port, local_only, port_, error);
  if (listen_fd_ < 0) return false;
  // stopping_ is cleared only once the socket is open, just before the thread that polls it
  // starts.
  stopping_ = false;
  acceptor_ = std::thread([this] { serve(); });
  return true;
}

// The acceptor is joined before the listening socket is closed, so serve never polls a closed
// descriptor; the worker is aborted last, and abort_ stays set until the next solve clears it.
void AstrometryService::stop() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  net::closeSocket(listen_fd_);
  abort_ = true;
  if (worker_.joinable()) worker_.join();
}

void AstrometryService::serve() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // Waiting at most 200 ms lets the loop notice stopping_ about five times a second.
    if (poll(&p, 1, 200) <= 0) continue;
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    net::setSendTimeout(fd, kReadTimeout);
    handle(fd);
    net::closeSocket(fd);
  }
}

// Reads until the blank line that ends the head; body bytes that arrived in the same chunks stay
// in body for the upload read below.
void AstrometryService::handle(int fd) {
  std::string buf;
  size_t end = std::string::npos;
  char chunk[16384];
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kHeaderLimit) return answer(fd, 431, "Request Header Fields Too Large", error_json("Request head too large"));
    const long n = net::receiveSome(fd, chunk, sizeof chunk, kReadTimeout);
    // A connection that closes or stalls before the head is complete gets no answer.
    if (n <= 0) return;
    buf.append(chunk, size_t(n));
  }
  std::string head = buf.substr(0, end);
  std::string body = buf.substr(end + 4);
  const size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  // The request line needs a method, a target and a version separated by spaces; the query string
  // is then cut from the target.
  const size_t sp1 = request_line.find(' '), sp2 = request_line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return answer(fd, 400, "Bad Request", error_json("Bad request"));
  const std::string method = request_line.substr(0, sp1);
  std::string path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  path = path.substr(0, path.find('?'));
  std::map<std::string, std::string> headers;
  // pos sits on each CRLF, and each header line runs from pos + 2 to the next one. Names are
  // trimmed and lowercased so the lookups below ignore case; a repeated header keeps its last
  // value, and lines without a colon are ignored.
  for (size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
    const size_t next = head.find("\r\n", pos + 2);
    const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    pos = next;
    const size_t colon = line.find(':');
    if (colon != std::string::npos) headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
  }

  if (path == "/api/status" && method == "GET") return answer(fd, 200, "OK", status_json());
  if (path != "/api/upload") return answer(fd, 404, "Not Found", error_json("No such page: " + path));
  if (method != "PUT" && method != "POST") return answer(fd, 405, "Method Not Allowed", error_json("Upload with PUT"));
  // Chunked bodies are refused because the body loop needs the full length in advance.
  if (headers.count("transfer-encoding")) return answer(fd, 411, "Length Required", error_json("Send the image with its length"));
  auto cl = headers.find("content-length");
  char *cl_end = nullptr;
  const unsigned long long length = cl == headers.end() ? 0 : std::strtoull(cl->second.c_str(), &cl_end, 10);
  // The value must parse to its end, so an empty or partly numeric Content-Length such as "12k"
  // gets 411.
  if (cl == headers.end() || cl->second.empty() || *cl_end) return answer(fd, 411, "Length Required", error_json("Send the image with its length"));
  if (length > kMaxUpload)
    return answer(fd, 413, "Payload Too Large", error_json("The image is larger than " + std::to_string(kMaxUpload >> 20) + " MB"));
  if (length == 0) return answer(fd, 400, "Bad Request", error_json("No image"));

  // Hints before the body: a bad one is refused without reading megabytes.
  Hints h;
  // downsample defaults to 2 both in the hints and in the parsed value, so a frame is binned 2x2
  // unless a header says otherwise.
  h.downsample = 2;
  double ra = 0, dec = 0, radius = 0, downsample = 2, cpu = 0, depth = 0;
  bool has_ra, has_dec, has_radius, has_ds, has_cpu, has_depth;
  // Each tuple ties a header name to its target value and presence flag; the first one that is not
  // a number ends the request with a 400 naming that header.
  for (auto [name, value, present] : {std::tuple{"ra_center", &ra, &has_ra}, std::tuple{"dec_center", &dec, &has_dec},
                                      std::tuple{"radius", &radius, &has_radius},
                                      std::tuple{"downsample_factor", &downsample, &has_ds},
                                      std::tuple{"cpulimit", &cpu, &has_cpu}, std::tuple{"depth", &depth, &has_depth}})
    if (!number_header(headers, name, *value, *present))
      return answer(fd, 400, "Bad Request", error_json(std::string("Not a number: ") + name));
  // A position hint is used only when all three values are present and the radius is positive. ra
  // arrives in degrees and is stored in hours, e.g. ra_center 150 becomes 10 h; 360 wraps to 0,
  // and a radius over 180 is capped.
  if (has_ra && has_dec && has_radius && radius > 0) {
    if (ra < 0 || ra > 360 || dec < -90 || dec > 90) return answer(fd, 400, "Bad Request", error_json("Centre out of range"));
    h.ra_hours = std::fmod(ra, 360) / 15;
    h.dec_deg = dec;
    h.radius_deg = std::min(radius, 180.0);
  }
  // int() truncates, so downsample_factor 2.9 bins by 2, held within 1 to 16; cpulimit is capped
  // at an hour and depth at 1000, while zero or negative values leave the defaults.
  if (has_ds) h.downsample = std::clamp(int(downsample), 1, 16);
  if (has_cpu && cpu > 0) h.cpu_limit_s = std::min(cpu, 3600.0);
  if (has_depth && depth > 0) h.depth = std::min(int(depth), 1000);
  // pos or neg in any letter case gives 1 or -1; any other value gives 0.
  if (auto p = headers.find("parity"); p != headers.end()) h.parity = lower(p->second) == "pos" ? 1 : lower(p->second) == "neg" ? -1 : 0;
  // The extension only decorates the error text when decode_grey cannot recognise the bytes.
  const std::string format = headers.count("content-disposition") ? format_of(headers["content-disposition"]) : "";

  // Body bytes already received go first and any beyond Content-Length are dropped; the rest
  // arrives in reads of at most 1 MiB, never asking for more than remains.
  std::vector<uint8_t> bytes(body.begin(), body.end());
  if (bytes.size() > length) bytes.resize(size_t(length));
  bytes.reserve(size_t(length));
  std::vector<uint8_t> in(1 << 20);
  while (bytes.size() < length) {
    const long n = net::receiveSome(fd, in.data(), std::min<size_t>(in.size(), size_t(length) - bytes.size()), kReadTimeout);
    if (n <= 0) return;  // the client went away or stalled: nothing to answer
    bytes.insert(bytes.end(), in.begin(), in.begin() + n);
  }
  // The reply follows as soon as the worker is started, so success means accepted, not solved; the
  // result is read from /api/status.
  solve(std::move(bytes), format, h);
  answer(fd, 200, "OK", "{\"status\": \"success\"}");
}

// Setting abort_ and joining makes the previous worker finish before abort_ is cleared for the new
// one; job_ counts uploads under mutex_.
void AstrometryService::solve(std::vector<uint8_t> bytes, std::string format, Hints hints) {
  // A new upload replaces the solve that runs.
  abort_ = true;
  if (worker_.joinable()) worker_.join();
  abort_ = false;
  uint64_t job;
  {
    std::lock_guard g(mutex_);
    job = ++job_;
    state_ = "busy";
    message_ = "Solving";
  }
  worker_ = std::thread([this, job, bytes = std::move(bytes), format = std::move(format), hints] {
    Result r = solve_image(bytes.data(), bytes.size(), format, hints, &abort_);
    std::lock_guard g(mutex_);
    // A worker whose job is no longer the newest leaves the state to the newer one.
    if (job != job_) return;
    result_ = r;
    state_ = r.solved() ? "done" : "failed";
    // Seconds are rounded to hundredths, e.g. 3.14159 reports as "Solved in 3.14 s".
    message_ = r.solved() ? "Solved in " + json_number(std::round(r.seconds * 100) / 100) + " s" : r.message;
  });
}

// Calibration appears only in state done: ra is given in degrees (hours times 15), pixscale in
// arcseconds per pixel, radius as half the field diagonal (a 2 by 1.5 degree field gives 1.25),
// and parity 1 when the solution's parity is negative.
std::string AstrometryService::status_json() {
  std::lock_guard g(mutex_);
  std::string s = "{\"status\": " + json_text(state_);
  if (!message_.empty()) s += ", \"message\": " + json_text(message_);
  if (state_ == "done") {
    const Wcs &w = result_.wcs;
    s += ", \"calibration\": {\"ra\": " + json_number(w.ra_hours * 15) + ", \"dec\": " + json_number(w.dec_deg) +
         ", \"orientation\": " + json_number(w.angle_deg) + ", \"pixscale\": " + json_number(w.scale_deg_px * 3600) +
         ", \"radius\": " + json_number(std::hypot(w.width_deg, w.height_deg) / 2) +
         ", \"parity\": " + (w.parity < 0 ? "1" : "0") + "}";
  }
  return s + "}";
}

}  // namespace velmora::solver
