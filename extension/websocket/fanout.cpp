#include "extension/websocket/fanout.h"

#include <algorithm>
#include <vector>

#include "extension/model/input_message.h"
#include "extension/text/quote.h"
#include "extension/websocket/message.h"

namespace extension::websocket {

Fanout::Fanout(logger::Logger& log) : log_(log) {}

void Fanout::Add(std::shared_ptr<Page> page, int events, std::vector<model::Reader> readersSent) {
  std::lock_guard lock(mutex_);
  const Page* key = page.get();
  const bool changes = events >= model::EVENTS_CHANGES;
  pages_.emplace(key, Registered{std::move(page),
                                 model::Policy{},
                                 changes,
                                 changes ? std::move(readersSent) : std::vector<model::Reader>{},
                                 {}});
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

bool Fanout::WantsReaders() {
  std::lock_guard lock(mutex_);
  return std::any_of(pages_.begin(), pages_.end(), [](const auto& entry) { return entry.second.changes; });
}

void Fanout::Pass(const api::Result<model::Policy>& data, const std::optional<ReaderList>& readers) {
  // Each message is encoded once, when the first page needs it, and shared by every page that gets it.
  const bool gone = !data || model::IsEmpty(*data);
  std::shared_ptr<const std::string> dataMessage, removedMessage, errorMessage, readersMessage;
  const auto encoded = [](std::shared_ptr<const std::string>& message, auto encode) {
    if (!message) message = std::make_shared<const std::string>(encode());
    return message;
  };
  const bool haveReaders = readers && readers->has_value();

  std::vector<std::shared_ptr<Page>> overflowed;
  {
    std::lock_guard lock(mutex_);
    for (auto it = pages_.begin(); it != pages_.end();) {
      auto& registered = it->second;
      std::vector<std::shared_ptr<const std::string>> messages;
      if (registered.changes && haveReaders && registered.readers != **readers) {
        registered.readers = **readers;
        messages.push_back(encoded(readersMessage, [&] {
          return EncodeMessage(model::CardReaders{"readers", **readers});
        }));
      }
      if (gone) {
        // The record went away: forget what the page was sent, so that it is sent again when it comes back.
        if (registered.changes && !model::IsEmpty(registered.sent))
          messages.push_back(encoded(removedMessage, [] { return EncodeRemovedMessage(); }));
        registered.sent = model::Policy{};
        if (registered.changes && !data && registered.error != data.error().text) {
          registered.error = data.error().text;
          messages.push_back(encoded(errorMessage, [&] { return EncodeErrorMessage(data.error().text); }));
        }
        if (data) registered.error.clear();
      } else {
        registered.error.clear();
        if (registered.sent != *data) {
          registered.sent = *data;
          messages.push_back(encoded(dataMessage, [&] { return EncodeMessage(model::CardData{"data", *data}); }));
        }
      }
      const bool taken = std::all_of(messages.begin(), messages.end(),
                                     [&](const auto& message) { return registered.page->Offer(message); });
      if (taken) {
        ++it;
        continue;
      }
      overflowed.push_back(std::move(registered.page));
      it = pages_.erase(it);
    }
  }
  for (const auto& page : overflowed) {
    log_.Print("Websocket message send error: " + text::Quote("outgoing queue full"));
    page->Close();
  }
}

}  // namespace extension::websocket
