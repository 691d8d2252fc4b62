/*
 * Keeps the registered pages, each with the record last offered to it, and queues a new record to
 * those whose copy differs. The map is keyed by page address and its shared pointers keep the
 * pages alive. One mutex guards it, since pages leave from their own loops while the broadcast
 * task runs a pass.
 */
#include "extension/websocket/fanout.h"

#include <vector>

#include "extension/logger/logger.h"
#include "extension/text/quote.h"
#include "extension/websocket/message.h"

namespace extension::websocket {

void Fanout::Add(std::shared_ptr<Page> page) {
  std::lock_guard lock(mutex_);
  // Taken first, because the move below empties `page`.
  const Page* key = page.get();
  pages_.emplace(key, Registered{std::move(page), model::Policy{}});
}

void Fanout::Remove(const Page& page) {
  std::shared_ptr<Page> removed;  // released after the lock: a page's destructor may take locks of its own
  std::lock_guard lock(mutex_);
  if (const auto found = pages_.find(&page); found != pages_.end()) {
    removed = std::move(found->second.page);
    pages_.erase(found);
  }
}

void Fanout::Clear() {
  std::map<const Page*, Registered> pages;
  {
    std::lock_guard lock(mutex_);
    // Swapped out so that the pages are released after the lock.
    pages.swap(pages_);
  }
}

bool Fanout::Empty() {
  std::lock_guard lock(mutex_);
  return pages_.empty();
}

std::size_t Fanout::Count() {
  std::lock_guard lock(mutex_);
  return pages_.size();
}

void Fanout::Pass(const api::Result<model::Policy>& data) {
  std::vector<std::shared_ptr<Page>> overflowed;
  {
    std::lock_guard lock(mutex_);
    if (!data || model::IsEmpty(*data)) {
      // The record went away: forget what each page was sent, so that it is sent again when it comes back.
      for (auto& [key, registered] : pages_) registered.sent = model::Policy{};
      return;
    }
    const auto message = std::make_shared<const std::string>(EncodeMessage(model::CardData{"data", *data}));
    for (auto it = pages_.begin(); it != pages_.end();) {
      auto& registered = it->second;
      // For passes giving A, A, an error, then A, a page is offered A on the first and fourth.
      if (registered.sent == *data) {
        ++it;
        continue;
      }
      registered.sent = *data;
      // Takes the page's queue lock under mutex_, so a page must not call the fan-out while
      // holding its queue lock.
      if (registered.page->Offer(message)) {
        ++it;
        continue;
      }
      overflowed.push_back(std::move(registered.page));
      it = pages_.erase(it);
    }
  }
  for (const auto& page : overflowed) {
    logger::Print("Websocket message send error: " + text::Quote("outgoing queue full"));
    page->Close();
  }
}

}  // namespace extension::websocket
