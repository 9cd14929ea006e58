#pragma once
// Support for the network tests: polling waits, free loopback ports, child processes stopped by pid, an in-test device and a server
// thread of our own.
#include "indigo/indigo_bus.h"
#include "indigo/indigo_server_tcp.h"

#include "BusClient.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace nettest {

// Polls until done() holds or seconds pass; generous waits, never a timing assertion.
inline bool waitFor(const std::function<bool()> &done, double seconds = 60) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

inline int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// A child process with a throw-away HOME, stopped by its pid.
class Child {
public:
  Child(std::vector<std::string> argv, bool quiet = true) {
    home_ = std::filesystem::temp_directory_path() / ("velmora-net-" + std::to_string(getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(home_);
    std::vector<char *> args;
    for (auto &a : argv)
      args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env = {"HOME=" + home_.string(), "PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")};
    std::vector<char *> envp;
    for (auto &e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (quiet) {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitFor([this] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 10) || (kill(pid_, SIGKILL), waitpid(pid_, nullptr, 0));
    }
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }
  pid_t pid() const { return pid_; }
  const std::filesystem::path &home() const { return home_; }

private:
  static int &counter() {
    static int value = 0;
    return value;
  }
  pid_t pid_ = -1;
  std::filesystem::path home_;
};

// Runs a program to its end and returns its exit status and standard output.
inline int run(const std::string &command, std::string &output) {
  output.clear();
  FILE *pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe)
    return -1;
  char buffer[4096];
  std::size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    output.append(buffer, got);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Our server on a free loopback port, on its own thread; callback (may be NULL) hears of
// every change of the number of protocol clients.
class ServerThread {
public:
  explicit ServerThread(indigo_server_tcp_callback callback = nullptr) {
    indigo_server_tcp_port = 0;
    indigo_server_local_only = true;
    thread_ = std::thread([callback] { indigo_server_start(callback); });
    waitFor([] { return indigo_server_bound_port() != 0; }, 30);
    port = indigo_server_bound_port();
  }
  ~ServerThread() {
    indigo_server_shutdown();
    thread_.join();
  }
  int port = 0;

private:
  std::thread thread_;
};

// A device made in the test: a connection switch, a number, a text and an image BLOB;
// change requests are applied and answered Ok.
class LocalDevice {
public:
  explicit LocalDevice(const char *name) {
    std::strncpy(device.name, name, sizeof device.name - 1);
    device.device_context = this;
    device.version = INDIGO_VERSION_CURRENT;
    connection = indigo_init_switch_property(nullptr, name, "CONNECTION", "Main", "Connection", INDIGO_OK_STATE,
                                             INDIGO_RW_PERM, INDIGO_ONE_OF_MANY_RULE, 2);
    indigo_init_switch_item(connection->items + 0, "CONNECTED", "Connected", false);
    indigo_init_switch_item(connection->items + 1, "DISCONNECTED", "Disconnected", true);
    number = indigo_init_number_property(nullptr, name, "TEST_NUMBER", "Main", "Number", INDIGO_IDLE_STATE,
                                         INDIGO_RW_PERM, 1);
    indigo_init_number_item(number->items, "VALUE", "Value", -1000, 1000, 1, 42);
    text = indigo_init_text_property(nullptr, name, "TEST_TEXT", "Main", "Text", INDIGO_OK_STATE, INDIGO_RW_PERM, 1);
    indigo_init_text_item(text->items, "TEXT", "Text", "%s", "hello");
    image = indigo_init_blob_property(nullptr, name, "CCD_IMAGE", "Image", "Image", INDIGO_OK_STATE, 1);
    indigo_init_blob_item(image->items, "IMAGE", "Image");
    upload = indigo_init_blob_property_p(nullptr, name, "UPLOAD", "Image", "Upload", INDIGO_OK_STATE, INDIGO_WO_PERM, 1);
    indigo_init_blob_item(upload->items, "FILE", "File");
    device.enumerate_properties = [](indigo_device *d, indigo_client *, indigo_property *filter) {
      for (auto *p : self(d)->all())
        if (indigo_property_match(p, filter))
          indigo_define_property(d, p, nullptr);
      return INDIGO_OK;
    };
    device.change_property = [](indigo_device *d, indigo_client *, indigo_property *request) {
      for (auto *p : self(d)->all())
        if (indigo_property_match(p, request) && p->type == request->type) {
          if (p->type == INDIGO_BLOB_VECTOR) {
            std::lock_guard lock(self(d)->mutex_);
            const indigo_item &item = request->items[0];
            self(d)->uploaded_.assign(static_cast<const char *>(item.blob.value), item.blob.value ? std::size_t(item.blob.size) : 0);
          } else if (p->type == INDIGO_SWITCH_VECTOR) {
            for (int i = 0; i < request->count; ++i)
              if (indigo_item *item = indigo_get_item(p, request->items[i].name))
                indigo_set_switch(p, item, request->items[i].sw.value);
          } else {
            indigo_property_copy_values(p, request, false);
          }
          {
            indigo::property_lock guard(p);
            p->state = INDIGO_OK_STATE;
          }
          indigo_update_property(d, p, nullptr);
        }
      return INDIGO_OK;
    };
    indigo_attach_device(&device);
    for (auto *p : all())
      indigo_define_property(&device, p, nullptr);
  }
  ~LocalDevice() {
    indigo_delete_property(&device, connection, nullptr);
    indigo_detach_device(&device);
    for (auto *p : all()) {
      if (p->type == INDIGO_BLOB_VECTOR)
        std::free(p->items[0].blob.value), p->items[0].blob.value = nullptr;
      indigo_release_property(p);
    }
  }
  // Publishes a new image.
  void publish(const std::string &bytes, const char *format = ".fits") {
    {
      indigo::property_lock guard(image);
      std::free(image->items[0].blob.value);
      image->items[0].blob.value = std::malloc(bytes.size());
      std::memcpy(image->items[0].blob.value, bytes.data(), bytes.size());
      image->items[0].blob.size = long(bytes.size());
      std::strcpy(image->items[0].blob.format, format);
      image->state = INDIGO_OK_STATE;
    }
    indigo_update_property(&device, image, nullptr);
  }
  double numberValue() { return indigo::number_value(number, number->items); }
  std::string uploaded() {
    std::lock_guard lock(mutex_);
    return uploaded_;
  }

  indigo_device device{};
  indigo_property *connection, *number, *text, *image, *upload;

private:
  std::vector<indigo_property *> all() { return {connection, number, text, image, upload}; }
  std::mutex mutex_;
  std::string uploaded_;
  static LocalDevice *self(indigo_device *d) { return static_cast<LocalDevice *>(d->device_context); }
};

// A bare client on a loopback socket: sends protocol text and keeps what comes back.
class RawClient {
public:
  explicit RawClient(int port, int receiveBuffer = 0) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer)
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~RawClient() {
    if (fd >= 0)
      close(fd);
  }
  RawClient(const RawClient &) = delete;
  RawClient &operator=(const RawClient &) = delete;
  bool send(const std::string &text) { return fd >= 0 && ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size()); }
  // Reads what arrives within a fifth of a second (kept when keep); false once the server has closed.
  bool poll(bool keep = true) {
    char buffer[65536];
    pollfd p{fd, POLLIN, 0};
    if (fd < 0 || ::poll(&p, 1, 200) <= 0)
      return fd >= 0;
    for (;;) {
      const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return true;
      if (got <= 0)
        return false;
      if (keep)
        received.append(buffer, std::size_t(got));
    }
  }
  // Waits until text has arrived.
  bool awaits(const std::string &text, double seconds = 60) {
    return waitFor([&] { return poll(), received.find(text) != std::string::npos; }, seconds);
  }
  // Waits until the server closes the connection, reading and dropping what it sent before.
  bool closedByServer(double seconds = 60) {
    return waitFor([&] { return !poll(false); }, seconds);
  }
  // Whether the server has closed the connection, told without reading what it sent (a
  // client that stopped reading must stay stopped): whitespace sent to a closed connection
  // comes back as a reset.
  bool resetByServer() { return fd < 0 || ::send(fd, " ", 1, MSG_NOSIGNAL) < 0; }
  std::size_t count(const std::string &text) const {
    std::size_t n = 0;
    for (auto at = received.find(text); at != std::string::npos; at = received.find(text, at + 1))
      ++n;
    return n;
  }
  int fd = -1;
  std::string received;
};

inline indigo_property *filterFor(const std::string &device, const std::string &name) {
  return indigo_init_blob_property(nullptr, device.c_str(), name.c_str(), "", "", INDIGO_IDLE_STATE, 0);
}

} // namespace nettest
