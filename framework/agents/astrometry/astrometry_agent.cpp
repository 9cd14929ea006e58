// The astrometry agent: plate solving in this process with astrometry.net's solver against the
// index files installed on this machine, which are loaded once and kept. The index lists show
// every family with the installed ones on; this machine installs index files only through its
// package manager, so asking for a missing family names the package instead.

#include <cstring>
#include <thread>

#include "indigo/agent/platesolver_agent.h"
#include "indigo/device/driver_entry.h"

namespace velmora::agent {

class AstrometryAgent : public PlateSolverAgent {
public:
  AstrometryAgent() : PlateSolverAgent("Astrometry Agent", "indigo_agent_astrometry") {
    families_ = solver::index_families();
    const char *g = "Index files";
    tycho_ = add_switch("AGENT_ASTROMETRY_INDEX_41XX", g, "Tycho-2 index files (41xx)", INDIGO_RW_PERM,
                        INDIGO_ANY_OF_MANY_RULE, {}, true);
    twomass_ = add_switch("AGENT_ASTROMETRY_INDEX_42XX", g, "2MASS index files (42xx)", INDIGO_RW_PERM,
                          INDIGO_ANY_OF_MANY_RULE, {}, true);
    use_ = add_switch("AGENT_PLATESOLVER_USE_INDEX", "Plate solver", "Index files to use", INDIGO_RW_PERM,
                      INDIGO_ANY_OF_MANY_RULE, {}, true);
    std::vector<const solver::IndexFamily *> tycho, twomass, installed;
    for (const auto &f : families_) {
      (f.id / 100 == 41 ? tycho : twomass).push_back(&f);
      if (f.installed) installed.push_back(&f);
    }
    fill(tycho_, tycho, false);
    fill(twomass_, twomass, false);
    fill(use_, installed, true);
  }
  ~AstrometryAgent() override { detach(); }

  indigo_result attach() override {
    indigo_result r = PlateSolverAgent::attach();
    // Loaded in the background; a solve that comes first waits for it.
    if (r == INDIGO_OK && !loader_.joinable()) loader_ = std::thread([] { solver::preload_indexes(); });
    return r;
  }
  indigo_result detach() override {
    if (loader_.joinable()) loader_.join();
    return PlateSolverAgent::detach();
  }

protected:
  solver::Result solve_bytes(const std::vector<uint8_t> &bytes, const std::string &format, const solver::Hints &hints,
                             const std::atomic<bool> *abort) override {
    return solver::solve_image(bytes.data(), bytes.size(), format, hints, abort);
  }

  std::string unavailable() const override {
    for (const auto &f : families_)
      if (f.installed) return {};
    return "No astrometry index files are installed: install the package astrometry-data-tycho2-10-19 "
           "(fields of about 1\xC2\xB0 to 30\xC2\xB0) or astrometry-data-tycho2-07 \xE2\x80\xA6 -09 for smaller fields";
  }

  // The families switched on in both lists; none switched off means any.
  std::vector<int> chosen_indexes() const override {
    std::vector<int> ids;
    bool all = true;
    for (const auto &f : families_) {
      if (!f.installed) continue;
      const std::string item = "INDEX_" + std::to_string(f.id);
      const bool listed = on(f.id / 100 == 41 ? tycho_ : twomass_, item.c_str());
      if (listed && on(use_, item.c_str())) ids.push_back(f.id);
      else all = false;
    }
    if (all) return {};
    if (ids.empty()) ids.push_back(0);  // nothing chosen: no index matches
    return ids;
  }

  bool on_solver_change(indigo_client *, Request req) override {
    if (is(req, use_)) {
      accept_switches(use_, req);
      update(use_, INDIGO_OK_STATE);
      return true;
    }
    if (!is(req, tycho_) && !is(req, twomass_)) return false;
    indigo_property *p = is(req, tycho_) ? tycho_ : twomass_;
    // Families not installed stay off: they come with a package, not from here.
    std::string missing;
    for (int i = 0; i < req->count; ++i) {
      const indigo_item &it = req->items[i];
      const solver::IndexFamily *f = family(it.name);
      if (!f) continue;
      if (it.sw.value && !f->installed) {
        if (!missing.empty()) missing += "; ";
        missing += std::to_string(f->id) + (f->package.empty() ? std::string(": no package provides it")
                                                               : ": install the package " + f->package);
        continue;
      }
      set_switch(p, it.name, it.sw.value);
    }
    if (missing.empty()) update(p, INDIGO_OK_STATE);
    else update(p, INDIGO_ALERT_STATE, "Index files not installed (%s)", missing.c_str());
    return true;
  }

private:
  void fill(indigo_property *&p, const std::vector<const solver::IndexFamily *> &list, bool all_on) {
    p = resize(p, int(list.size()));
    for (size_t i = 0; i < list.size(); ++i) {
      const auto &f = *list[i];
      const std::string item = "INDEX_" + std::to_string(f.id);
      char label[96];
      std::snprintf(label, sizeof label, "%d (%g' to %g')%s", f.id, f.quad_min_arcmin, f.quad_max_arcmin,
                    f.installed ? "" : ", not installed");
      indigo_init_switch_item(p->items + i, item.c_str(), label, all_on || f.installed);
    }
  }

  const solver::IndexFamily *family(const char *item) const {
    if (std::strncmp(item, "INDEX_", 6) != 0) return nullptr;
    const int id = std::atoi(item + 6);
    for (const auto &f : families_)
      if (f.id == id) return &f;
    return nullptr;
  }

  std::vector<solver::IndexFamily> families_;
  indigo_property *tycho_ = nullptr, *twomass_ = nullptr, *use_ = nullptr;
  std::thread loader_;
};

}  // namespace velmora::agent

VELMORA_DRIVER_ENTRY(indigo_agent_astrometry, "Astrometry Agent", velmora::device::make_devices<velmora::agent::AstrometryAgent>)
