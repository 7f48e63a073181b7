#pragma once

// A RecentsSource over a store's two operations, for any entry record with
// Code, Hostname and Pin. record may return a core::Result of the list, or a
// record of the new List with the save's Status (a failed save keeps the
// list shown as it was):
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

namespace detail {

template <typename List>
std::vector<RecentEntry> ToRecentEntries(const List& list) {
  std::vector<RecentEntry> out;
  for (const auto& e : list) {
    out.push_back({e.Code, e.Hostname, e.Pin});
  }
  return out;
}

template <typename LoadFn, typename RecordFn>
class FunctionRecents : public RecentsSource {
 public:
  FunctionRecents(LoadFn l, RecordFn r) : load_(std::move(l)), record_(std::move(r)) {}
  std::vector<RecentEntry> Load() override { return ToRecentEntries(load_()); }
  core::Result<std::vector<RecentEntry>> RecordWithPin(const std::string& code, const std::string& hostname,
                                                       const std::string& pin) override {
    auto r = record_(code, hostname, pin);
    if constexpr (requires {
                    r.List;
                    r.Status;
                  }) {
      if (!r.Status) {
        return r.Status.error();
      }
      return ToRecentEntries(r.List);
    } else {
      if (!r) {
        return r.error();
      }
      return ToRecentEntries(*r);
    }
  }

 private:
  LoadFn load_;
  RecordFn record_;
};

}  // namespace detail

template <typename LoadFn, typename RecordFn>
std::shared_ptr<RecentsSource> RecentsFrom(LoadFn load, RecordFn record) {
  return std::make_shared<detail::FunctionRecents<LoadFn, RecordFn>>(std::move(load), std::move(record));
}

}  // namespace kavo::nativeui
