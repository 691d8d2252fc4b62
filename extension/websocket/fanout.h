#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "extension/api/error.h"
#include "extension/logger/logger.h"
#include "extension/model/policy.h"
#include "extension/model/reader.h"

namespace extension::websocket {

// A registered page as the broadcast sees it.
class Page {
 public:
  virtual ~Page() = default;
  // Queues one message for the page's own writer and returns at once; false when the page's queue is full.
  virtual bool Offer(std::shared_ptr<const std::string> message) = 0;
  // Closes the page's connection without waiting; the page then leaves the fan-out by itself.
  virtual void Close() = 0;
};

// The registered pages and the record each was last sent. A broadcast pass decides who gets what and
// hands each message to the page's queue without waiting on any socket, so that a page that stops reading
// can hold up nobody but itself.
class Fanout {
 public:
  using ReaderList = api::Result<std::vector<model::Reader>>;
  // Which pages a pass is for: the periodic passes serve every page; the passes that follow the device's
  // word of a change serve only the pages that asked for changes, so that the others keep the 3-second
  // cadence they have always had.
  enum class Reach { EVERY_PAGE, PAGES_OF_CHANGES };

  // Pages given up for a full queue are logged to `log`.
  explicit Fanout(logger::Logger& log);

  // Registers a page with the empty record. `events` is the level the page announced (model::InputMessage);
  // `readersSent` the reader list it was sent on its way in, which later passes compare with.
  void Add(std::shared_ptr<Page> page, int events = 0, std::vector<model::Reader> readersSent = {});
  // Unregisters a page (it left, or its send failed); nothing when it is not registered.
  void Remove(const Page& page);
  // Unregisters every page, for the way out.
  void Clear();
  bool Empty();
  std::size_t Count();
  // True when a registered page asked for changes (model::EVENTS_CHANGES): a pass then needs the reader
  // list, and a change the device reports is worth a pass of its own.
  bool WantsChanges();

  // One broadcast pass over what the device answered: an error or an empty record resets what each page was
  // sent; any other record goes to each page whose last record differs. Pages that asked for changes
  // (model::EVENTS_CHANGES) also get, in this order: the reader list when `readers` holds one that differs
  // from the last they were sent; "removed" when the record they were sent went away (or, for an empty
  // reader, when they were last sent an error); the device's error when it differs from the last error they
  // were sent since the last good answer. An empty reader (Error::noCard) is no error to them: it is a
  // record gone. A page whose queue is full is logged ("Websocket message send error: ..."), closed and
  // unregistered. `reach` says which pages the pass is for; the others are left as they are.
  void Pass(const api::Result<model::Policy>& data, const std::optional<ReaderList>& readers = std::nullopt,
            Reach reach = Reach::EVERY_PAGE);

 private:
  struct Registered {
    std::shared_ptr<Page> page;
    model::Policy sent;                  // the record last handed to the page
    bool changes = false;                // the page asked for the messages of changes
    std::vector<model::Reader> readers;  // with changes: the reader list last handed to the page
    std::string error;  // with changes: the device error last handed to it, until a good answer or an empty reader
  };

  class PassMessages;
  using Messages = std::vector<std::shared_ptr<const std::string>>;
  static void RecordOnly(Registered& registered, const api::Result<model::Policy>& data, PassMessages& pass,
                         Messages& messages);
  static void WithChanges(Registered& registered, const api::Result<model::Policy>& data, PassMessages& pass,
                          Messages& messages);

  logger::Logger& log_;
  std::mutex mutex_;  // guards pages_
  std::map<const Page*, Registered> pages_;
};

}  // namespace extension::websocket
