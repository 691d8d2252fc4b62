#include "extension/websocket/channel.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "extension/webserver/allowed_hosts.h"
#include "extension/webserver/blocking.h"
#include "extension/webserver/clock_timer.h"
#include "extension/webserver/webserver.h"
#include "extension/websocket/handshake.h"
#include "extension/websocket/page.h"
#include "extension/websocket/ticker.h"

namespace extension::websocket {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Repeated header lines stay separate entries: two Connection lines give two strings, and a
// missing header gives an empty vector.
std::vector<std::string> Values(const webserver::Request& request, http::field name) {
  std::vector<std::string> found;
  const auto [first, last] = request.equal_range(name);
  for (auto it = first; it != last; ++it) found.emplace_back(it->value());
  return found;
}

HandshakeRequest Describe(const webserver::Request& request) {
  return HandshakeRequest{
      .isGet = request.method() == http::verb::get,
      .target = std::string(webserver::Target(request)),
      .host = Values(request, http::field::host),
      .connection = Values(request, http::field::connection),
      .upgrade = Values(request, http::field::upgrade),
      .version = Values(request, http::field::sec_websocket_version),
      .origin = Values(request, http::field::origin),
      .key = Values(request, http::field::sec_websocket_key),
  };
}

// What one pass asks of the device.
struct DeviceAnswers {
  api::Result<model::Policy> data;
  std::optional<Fanout::ReaderList> readers;
};

// One pass: the device asked once, off the I/O threads, for the pages `reach` names.
asio::awaitable<void> RunPass(std::shared_ptr<ChannelState> state, Fanout::Reach reach) {
  // The reader list only when a page asked to hear of its changes: other pages cost no more than before.
  const bool withReaders = state->fanout.WantsChanges();
  auto askDevice = [&handler = state->handler, withReaders] {  // named: see RunOnDevicePool
    DeviceAnswers answers{handler.GetData(), std::nullopt};
    if (withReaders) answers.readers = handler.GetReaders();
    return answers;
  };
  const auto answers = co_await webserver::RunOnDevicePool(state->devicePool, std::move(askDevice));
  state->fanout.Pass(answers.data, answers.readers, reach);
}

// A pass every period for as long as the event loop runs, and between them a pass for the pages that asked
// for changes whenever the device says it may have something new. The device is asked only while a page is
// registered (for a change, only while one of those), once per pass for all pages, and off the I/O threads.
asio::awaitable<void> Broadcast(std::shared_ptr<ChannelState> state, std::shared_ptr<webserver::ClockTimer> timer,
                                std::shared_ptr<ChangeNotice> notice) {
  api::Clock& clock = *state->timings.clock;
  Ticker ticker(clock.Now(), state->timings.period);
  api::Clock::TimePoint due = ticker.Next(clock.Now());
  for (;;) {
    if (notice->pending) {
      // Taken before the device is asked: a change noticed while the pass runs may have come too late for
      // it, and gets one more pass.
      notice->pending = false;
      if (state->fanout.WantsChanges()) co_await RunPass(state, Fanout::Reach::PAGES_OF_CHANGES);
      continue;  // the periodic pass keeps its time: it follows at once if it fell due meanwhile
    }
    const bool dueReached = co_await timer->WaitUntil(due);  // cancelled by a change, or by the loop's end
    if (!dueReached) {
      if (notice->pending) continue;
      co_return;
    }
    if (!state->fanout.Empty()) co_await RunPass(state, Fanout::Reach::EVERY_PAGE);
    due = ticker.Next(clock.Now());
  }
}

// Wakes the broadcast for a pass of changes, from any thread.
void NoticeChange(const std::shared_ptr<webserver::ClockTimer>& timer, const std::shared_ptr<ChangeNotice>& notice) {
  // One wake-up on its way at a time: a device that calls a thousand times queues one, not a thousand.
  if (notice->posted.exchange(true)) return;
  asio::post(timer->Executor(), [timer, notice] {
    notice->posted = false;
    notice->pending = true;
    timer->Cancel();  // wakes the broadcast if it waits for its next tick
  });
}

}  // namespace

PushChannel::PushChannel(logger::Logger& log, webserver::Runtime& runtime, api::Handler& handler,
                         webserver::PageAccess access, Timings timings,
                         std::shared_ptr<const webserver::StatusEndpoint> status)
    : state_(std::make_shared<ChannelState>(log, timings, handler, runtime.Device(), access.SharedRefusals())),
      access_(std::move(access)),
      status_(std::move(status)),
      broadcastTimer_(std::make_shared<webserver::ClockTimer>(runtime.Io().get_executor(), *timings.clock)),
      notice_(std::make_shared<ChangeNotice>()) {
  // Weak: the pages hold the state, and the timer must not outlive the event loop with the last of them.
  state_->pageJoined = [timer = std::weak_ptr(broadcastTimer_), notice = notice_] {
    if (const auto running = timer.lock()) NoticeChange(running, notice);
  };
}

PushChannel::~PushChannel() { Stop(); }

void PushChannel::Start() {
  asio::co_spawn(broadcastTimer_->Executor(), Broadcast(state_, broadcastTimer_, notice_), asio::detached);
}

std::function<void()> PushChannel::ChangeListener() {
  return [timer = broadcastTimer_, notice = notice_] { NoticeChange(timer, notice); };
}

// Drops only the fan-out's references to pages; the broadcast coroutine has its own hold on state
// and timer and is not ended here.
void PushChannel::Stop() { state_->fanout.Clear(); }

// A request of /status that does not ask to switch protocols: a person or a script asking, not a page
// opening its channel (whose failed handshake keeps its failure answer, whatever the path).
bool PushChannel::IsStatusRequest(const webserver::Request& request) const {
  return status_ && webserver::PathOf(request) == "/status" && request.count(http::field::upgrade) == 0;
}

webserver::AnswerThread PushChannel::AnswerOn(const webserver::Request& request) const {
  return IsStatusRequest(request) && status_->MayBlock() ? webserver::AnswerThread::STATUS
                                                         : webserver::AnswerThread::LOOP;
}

webserver::Response PushChannel::Answer(const webserver::Request& request) {
  if (IsStatusRequest(request)) return status_->Answer(request);
  access_.Refusals().Flush();
  const HandshakeRequest handshake = Describe(request);
  const auto refusal = CheckHandshake(handshake, access_.Hosts(), access_.HostNames());
  // A request that passes the checks is taken over and never answered here; should it come, it is one the
  // server would not hand over.
  const HandshakeRefusal answer = refusal.value_or(HandshakeRefusal{500, "Internal Server Error"});
  if (answer.status == 403) {
    if (const auto host = access_.CheckHost(handshake.target, handshake.host);
        host.verdict == webserver::HostVerdict::REFUSED) {
      access_.Refusals().RefusedHost(host.refused);
    } else {
      access_.Refusals().RefusedOrigin(handshake.origin.empty() ? std::string() : handshake.origin.front());
    }
  }
  webserver::Response response{static_cast<http::status>(answer.status), request.version()};
  response.set("Sec-Websocket-Version", "13");
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = RefusalBody(answer);
  response.keep_alive(request.keep_alive());
  return response;
}

bool PushChannel::Accepts(const webserver::Request& request) {
  access_.Refusals().Flush();
  return !CheckHandshake(Describe(request), access_.Hosts(), access_.HostNames());
}

void PushChannel::TakeOver(webserver::TakenConnection<webserver::PlainStream> connection) {
  StartPage(std::move(connection), state_);
}

void PushChannel::TakeOver(webserver::TakenConnection<webserver::TlsStream> connection) {
  StartPage(std::move(connection), state_);
}

std::size_t PushChannel::PageCount() const { return state_->fanout.Count(); }

}  // namespace extension::websocket
