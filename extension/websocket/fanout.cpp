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

bool Fanout::WantsChanges() {
  std::lock_guard lock(mutex_);
  return std::any_of(pages_.begin(), pages_.end(), [](const auto& entry) { return entry.second.changes; });
}

// The messages of one pass, each encoded once, when the first page needs it, and shared by every page
// that gets it.
class Fanout::PassMessages {
 public:
  PassMessages(const api::Result<model::Policy>& data, const std::optional<ReaderList>& readers)
      : data_(data), readers_(readers && readers->has_value() ? &**readers : nullptr) {}

  const std::vector<model::Reader>* Readers() const { return readers_; }
  std::shared_ptr<const std::string> ReadersMessage() {
    return Encoded(readersMessage_, [&] { return EncodeMessage(model::CardReaders{"readers", *readers_}); });
  }
  std::shared_ptr<const std::string> DataMessage() {
    return Encoded(dataMessage_, [&] { return EncodeMessage(model::CardData{"data", *data_}); });
  }
  std::shared_ptr<const std::string> RemovedMessage() {
    return Encoded(removedMessage_, [] { return EncodeRemovedMessage(); });
  }
  std::shared_ptr<const std::string> ErrorMessage() {
    return Encoded(errorMessage_, [&] { return EncodeErrorMessage(data_.error().text); });
  }

 private:
  template <class Encode>
  static std::shared_ptr<const std::string> Encoded(std::shared_ptr<const std::string>& message, Encode encode) {
    if (!message) message = std::make_shared<const std::string>(encode());
    return message;
  }

  const api::Result<model::Policy>& data_;
  const std::vector<model::Reader>* readers_;  // none when the pass has no list (not asked, or it failed)
  std::shared_ptr<const std::string> dataMessage_, removedMessage_, errorMessage_, readersMessage_;
};

// What a page that asked for no changes gets: the record when it differs from the last one it was sent.
// The record going away (an error, an empty record) only resets what it was sent.
void Fanout::RecordOnly(Registered& registered, const api::Result<model::Policy>& data, PassMessages& pass,
                        Messages& messages) {
  if (!data || model::IsEmpty(*data)) {
    registered.sent = model::Policy{};
  } else if (registered.sent != *data) {
    registered.sent = *data;
    messages.push_back(pass.DataMessage());
  }
}

// What a page that asked for changes gets: see Pass.
void Fanout::WithChanges(Registered& registered, const api::Result<model::Policy>& data, PassMessages& pass,
                         Messages& messages) {
  if (const auto* readers = pass.Readers(); readers != nullptr && registered.readers != *readers) {
    registered.readers = *readers;
    messages.push_back(pass.ReadersMessage());
  }
  if (data && !model::IsEmpty(*data)) {
    registered.error.clear();
    if (registered.sent != *data) {
      registered.sent = *data;
      messages.push_back(pass.DataMessage());
    }
    return;
  }
  // An empty reader is the card taken out, not a failure: the page is told what it shows has gone, be it
  // a record or the error of a card that could not be read.
  const bool noCard = !data && data.error().noCard;
  if (!model::IsEmpty(registered.sent) || (noCard && !registered.error.empty())) {
    messages.push_back(pass.RemovedMessage());
  }
  // Forgotten, so that the record is sent again when it comes back.
  registered.sent = model::Policy{};
  if (data || noCard) {
    registered.error.clear();
  } else if (registered.error != data.error().text) {
    registered.error = data.error().text;
    messages.push_back(pass.ErrorMessage());
  }
}

void Fanout::Pass(const api::Result<model::Policy>& data, const std::optional<ReaderList>& readers, Reach reach) {
  PassMessages pass(data, readers);
  std::vector<std::shared_ptr<Page>> overflowed;
  {
    std::lock_guard lock(mutex_);
    for (auto it = pages_.begin(); it != pages_.end();) {
      auto& registered = it->second;
      if (reach == Reach::PAGES_OF_CHANGES && !registered.changes) {
        ++it;
        continue;
      }
      Messages messages;
      if (registered.changes) {
        WithChanges(registered, data, pass, messages);
      } else {
        RecordOnly(registered, data, pass, messages);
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
