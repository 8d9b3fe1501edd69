// The observers of one main-thread model, told in the order they were added.
// An observer may add or remove observers, itself included, while it is
// being told (a view closed by another's reaction); one that has left is not
// told any more.
#pragma once

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

namespace tovik {

template <class Change>
class ObserverList {
 public:
  using Observer = std::function<void(Change)>;

  int add(Observer observer) {
    observers_.emplace_back(++last_, std::move(observer));
    return last_;
  }

  void remove(int id) {
    std::erase_if(observers_, [id](const auto& entry) { return entry.first == id; });
  }

  void notify(Change change) {
    std::vector<int> ids;
    for (const auto& entry : observers_) ids.push_back(entry.first);
    for (int id : ids) {
      auto found = std::find_if(observers_.begin(), observers_.end(), [id](const auto& e) { return e.first == id; });
      if (found == observers_.end()) continue;
      auto observer = found->second;  // it may remove itself while it runs
      observer(change);
    }
  }

 private:
  std::vector<std::pair<int, Observer>> observers_;
  int last_ = 0;
};

}  // namespace tovik
