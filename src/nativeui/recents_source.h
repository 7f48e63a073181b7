#pragma once

// A RecentsSource over a store's two operations, for any entry record with
// Code, Hostname and Pin:
//   opts.Recents = nativeui::RecentsFrom(
//       [] { return recents::Load(recents::DefaultPath()); },
//       [](const std::string& c, const std::string& h, const std::string& p) {
//         return recents::RecordWithPin(recents::DefaultPath(), c, h, p);
//       });

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nativeui/app.h"

namespace kavo::nativeui {

template <typename LoadFn, typename RecordFn>
std::shared_ptr<RecentsSource> RecentsFrom(LoadFn load, RecordFn record) {
  class Source : public RecentsSource {
   public:
    Source(LoadFn l, RecordFn r) : load_(std::move(l)), record_(std::move(r)) {}
    std::vector<RecentEntry> Load() override { return convert(load_()); }
    core::Result<std::vector<RecentEntry>> RecordWithPin(const std::string& code, const std::string& hostname,
                                                         const std::string& pin) override {
      auto r = record_(code, hostname, pin);
      if (!r) {
        return r.error();
      }
      return convert(*r);
    }

   private:
    template <typename List>
    static std::vector<RecentEntry> convert(const List& list) {
      std::vector<RecentEntry> out;
      for (const auto& e : list) {
        out.push_back({e.Code, e.Hostname, e.Pin});
      }
      return out;
    }
    LoadFn load_;
    RecordFn record_;
  };
  return std::make_shared<Source>(std::move(load), std::move(record));
}

}  // namespace kavo::nativeui
