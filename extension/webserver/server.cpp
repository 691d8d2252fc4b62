#include "extension/webserver/server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>
#include <string_view>
#include <utility>  // before Asio: its awaitable header needs std::exchange
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <fmt/format.h>
#include <openssl/x509v3.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "extension/config/config_reader.h"
#include "extension/config/settings.h"
#include "extension/logger/logger.h"
#include "extension/platform/files.h"
#include "extension/platform/process.h"
#include "extension/text/system_error.h"
#include "extension/text/utc_calendar.h"
#include "extension/webserver/certificate_dates.h"
#include "extension/webserver/clock_timer.h"
#include "extension/webserver/room_log.h"
#include "extension/webserver/session.h"

namespace extension::webserver {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// The acceptors run on the event loop's own executor type, so that each accepted connection's completion
// skips a round of type erasure (and its allocation).
using LoopExecutor = asio::io_context::executor_type;
using Acceptor = asio::basic_socket_acceptor<tcp, LoopExecutor>;

struct Server::State {
  State(logger::Logger& log, Runtime& runtime, api::Clock& clock)
      : log(log),
        runtime(runtime),
        io(runtime.Io()),
        clock(clock),
        deadlineTimer(io.get_executor(), clock),
        certificateTimer(io.get_executor(), clock) {}
  logger::Logger& log;
  Runtime& runtime;
  asio::io_context& io;
  api::Clock& clock;                // Limits::clock, which the timers wait on
  std::vector<Acceptor> acceptors;  // one per listening address, never empty once started
  ClockTimer deadlineTimer;
  ClockTimer certificateTimer;  // HTTPS only: the daily look at an expired certificate
  std::shared_ptr<const SessionContext> context;
  std::vector<std::string> certificateNames;  // HTTPS only; set before the loops run
};

namespace {

// How long to wait before accepting again when the process is out of descriptors and nothing idle could
// be closed.
constexpr std::chrono::milliseconds ACCEPT_RETRY{50};

std::size_t ConnectionCeilingFor(const Limits& limits) {
  const auto files = platform::RaiseOpenFileLimit();
  if (!files) return limits.maxConnections;
  const std::size_t room = *files > RESERVED_FILES * 2 ? *files - RESERVED_FILES : *files / 2;
  return std::max<std::size_t>(1, std::min(limits.maxConnections, room));
}

// Opens the file as the TLS library would, to report a missing or unreadable file in plain words. A folder
// opens too, but the TLS library would only say it found no certificate in it.
std::optional<api::Error> CheckReadable(const std::string& path) {
  const auto file = platform::PathFromUtf8(path);
  if (const auto opened = platform::OpenFile(file, O_RDONLY | platform::OPEN_PRIVATE); !opened) {
    return api::Error{fmt::format("open {}: {}", path, text::SystemErrorText(opened.error().SystemCode()))};
  }
  if (const auto status = platform::StatFile(file); status && status->isDirectory) {
    return api::Error{fmt::format("open {}: {}", path, text::SystemErrorText(EISDIR))};
  }
  return std::nullopt;
}

constexpr const char* TLS12_CIPHERS =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The key exchange groups offered: the usual intermediate profile's. P-521 adds nothing a browser uses and
// costs a slower handshake to whoever picks it.
constexpr const char* TLS_GROUPS = "X25519:P-256:P-384";

// The pass phrase callback: the agent runs unattended (a service, or a console nobody watches), so an encrypted
// key is refused rather than asked about on a terminal, where OpenSSL's own prompt would hold the start up and
// ignore the stop signals. Notes that it was asked, so that the failure can say why.
int RefusePassPhrase(char* /*buffer*/, int /*size*/, int /*writing*/, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

// Loads the key without ever asking for a pass phrase; an encrypted key fails and says so.
api::Status LoadPrivateKey(ssl::context& context, const std::string& path) {
  bool asked = false;
  SSL_CTX_set_default_passwd_cb(context.native_handle(), RefusePassPhrase);
  SSL_CTX_set_default_passwd_cb_userdata(context.native_handle(), &asked);
  boost::system::error_code ec;
  context.use_private_key_file(path, ssl::context::pem, ec);
  SSL_CTX_set_default_passwd_cb_userdata(context.native_handle(), nullptr);
  ERR_clear_error();
  if (asked) {
    return api::Fail(
        fmt::format("tls: private key {}: the key is encrypted with a pass phrase, which the agent "
                    "never asks for: give it the key unencrypted",
                    path));
  }
  if (ec) return api::Fail(fmt::format("tls: private key {}: {}", path, ec.message()));
  return {};
}

api::Result<std::shared_ptr<ssl::context>> MakeTlsContext(const config::TlsFiles& files) {
  for (const std::string& path : {files.certificate, files.key}) {
    if (auto error = CheckReadable(path)) return std::unexpected(*error);
  }
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  // TLS 1.2 with forward secrecy and authenticated encryption only, as browsers prefer anyway; TLS 1.3's
  // suites are all of that kind.
  SSL_CTX_set_cipher_list(context->native_handle(), TLS12_CIPHERS);
  SSL_CTX_set1_groups_list(context->native_handle(), TLS_GROUPS);
  // A connection's read and write buffers (some 34 KiB) are kept only while a record is under way: a
  // connection waiting for its client costs next to nothing.
  SSL_CTX_set_mode(context->native_handle(),
                   SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  boost::system::error_code ec;
  context->use_certificate_chain_file(files.certificate, ec);
  if (ec) return api::Fail(fmt::format("tls: certificate {}: {}", files.certificate, ec.message()));
  if (auto loaded = LoadPrivateKey(*context, files.key); !loaded) return std::unexpected(loaded.error());
  if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
    return api::Fail("tls: private key does not match public key");
  }
  return context;
}

std::chrono::system_clock::time_point TimeOf(const ASN1_TIME* time) {
  std::tm parts{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return {};
  return text::UtcTimeOf(parts);
}

// The dates of the certificate that the context serves (the first of the chain).
std::optional<CertificateDates> DatesOf(ssl::context& context) {
  const X509* certificate = SSL_CTX_get0_certificate(context.native_handle());
  if (certificate == nullptr) return std::nullopt;
  return CertificateDates{TimeOf(X509_get0_notBefore(certificate)), TimeOf(X509_get0_notAfter(certificate))};
}

// The subjectAltName DNS entries of the certificate that the context serves: the names a browser reaches the
// agent under without a warning.
std::vector<std::string> DnsNamesOf(ssl::context& context) {
  std::vector<std::string> names;
  const X509* certificate = SSL_CTX_get0_certificate(context.native_handle());
  if (certificate == nullptr) return names;
  auto* entries = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (entries == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(entries); ++i) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(entries, i);
    if (entry->type != GEN_DNS) continue;
    const ASN1_IA5STRING* name = entry->d.dNSName;
    names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name)),
                       static_cast<std::size_t>(ASN1_STRING_length(name)));
  }
  GENERAL_NAMES_free(entries);
  return names;
}

// The dates are compared with the calendar time of `clock`.
void WarnAboutCertificate(logger::Logger& log, const std::string& path, const std::optional<CertificateDates>& dates,
                          api::Clock& clock) {
  if (!dates) return;
  if (auto warning = CertificateWarning(path, *dates, clock.WallNow())) log.Print(*warning);
}

// An expired certificate is said again once a day for as long as the agent serves it: a log read weeks
// later still shows why pages stopped reaching it. The timer only sets the pace; whether the certificate has
// expired is the clock's to say.
asio::awaitable<void> WarnDailyWhileExpired(std::shared_ptr<Server::State> state, std::string path,
                                            CertificateDates dates, api::Clock& clock) {
  for (;;) {
    const bool dayOver = co_await state->certificateTimer.WaitUntil(clock.Now() + std::chrono::hours(24));
    if (!dayOver) co_return;
    if (clock.WallNow() > dates.notAfter) WarnAboutCertificate(state->log, path, dates, clock);
  }
}

// One socket to listen on: its address, and whether a machine may lack it (loopback of one IP version).
struct Endpoint {
  tcp::endpoint endpoint;
  bool optional = false;
};

// "listen tcp 127.0.0.1:5000", "listen tcp [::1]:5000", or "listen tcp :5000" for every address.
std::string Describe(const config::ListenAddress& listen, const tcp::endpoint& endpoint) {
  if (listen.kind == config::ListenAddress::Kind::EVERY) return fmt::format("listen tcp :{}", endpoint.port());
  const auto address = endpoint.address();
  return address.is_v6() ? fmt::format("listen tcp [{}]:{}", address.to_string(), endpoint.port())
                         : fmt::format("listen tcp {}:{}", address.to_string(), endpoint.port());
}

std::vector<Endpoint> EndpointsFor(const config::ListenAddress& listen, unsigned short port) {
  using Kind = config::ListenAddress::Kind;
  switch (listen.kind) {
    case Kind::LOOPBACK:
      return {{{asio::ip::address_v4::loopback(), port}, true}, {{asio::ip::address_v6::loopback(), port}, true}};
    case Kind::EVERY: return {{{tcp::v6(), port}, false}};
    case Kind::ONE: break;
  }
  const auto& bytes = listen.ip.bytes;
  if (listen.ip.family == config::IpAddress::Family::V4) {
    const asio::ip::address_v4 address({bytes[0], bytes[1], bytes[2], bytes[3]});
    return {{{address, port}, false}};
  }
  return {{{asio::ip::address_v6(bytes), port}, false}};
}

// Opens, binds and listens. For every address, one IPv6 socket takes IPv4 too, or IPv4 alone serves where
// there is no IPv6; a single IPv6 address means that address only.
boost::system::error_code BindEndpoint(Acceptor& acceptor, tcp::endpoint& endpoint, bool every,
                                       std::string_view& step) {
  boost::system::error_code ec;
  step = "socket";
  acceptor.open(endpoint.protocol(), ec);
  if (ec && every) {
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return ec;
  if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(!every), ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  step = "bind";
  acceptor.bind(endpoint, ec);
  if (ec) return ec;
  step = "listen";
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

// Listens where `listen` says. A loopback address that the machine lacks is passed over; any other failure
// (the port taken) fails the whole.
api::Status Listen(Server::State& state, const config::ListenAddress& listen, int port) {
  // 0 lets the system choose (the tests' servers); the configuration never gives it, as it reads 0 as 5000.
  if (port < 0 || port > config::MAX_PORT) return api::Fail(fmt::format("listen tcp: address {}: invalid port", port));
  const bool every = listen.kind == config::ListenAddress::Kind::EVERY;
  std::optional<api::Error> skipped;
  for (Endpoint& wanted : EndpointsFor(listen, static_cast<unsigned short>(port))) {
    // Port 0 lets the system choose, once: the other loopback address takes the same port.
    if (!state.acceptors.empty()) wanted.endpoint.port(state.acceptors.front().local_endpoint().port());
    Acceptor acceptor(state.io);
    std::string_view step;
    const auto ec = BindEndpoint(acceptor, wanted.endpoint, every, step);
    if (!ec) {
      state.acceptors.push_back(std::move(acceptor));
      continue;
    }
    api::Error error{fmt::format("{}: {}: {}", Describe(listen, wanted.endpoint), step, ec.message())};
    const bool absent =
        ec == asio::error::address_family_not_supported || ec == boost::system::errc::address_not_available;
    if (!wanted.optional || !absent) return std::unexpected(error);
    skipped = std::move(error);
  }
  if (state.acceptors.empty()) return std::unexpected(skipped.value_or(api::Error{"listen tcp: no address"}));
  return {};
}

bool IsOutOfDescriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
}

asio::awaitable<void, LoopExecutor> AcceptConnections(std::shared_ptr<Server::State> state, Acceptor& acceptor) {
  constexpr asio::use_awaitable_t<LoopExecutor> ON_LOOP;
  asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, LoopExecutor>
      retryTimer(acceptor.get_executor());
  // Each acceptor deals its connections out over the loops itself: a count shared by the acceptors would
  // give one acceptor's connections the same loop every time.
  for (std::size_t turn = 0;; ++turn) {
    boost::system::error_code ec;
    PlainStream socket = co_await acceptor.async_accept(Executor(state->runtime.Loop(turn).get_executor()),
                                                        asio::redirect_error(ON_LOOP, ec));
    if (!acceptor.is_open()) co_return;  // the stop closed it (operation_aborted): no more connections
    if (!ec) {
      StartSession(std::move(socket), state->context);
      continue;
    }
    // Out of descriptors below the ceiling (something else holds them): give up a connection as at the
    // ceiling. Other failures pass by themselves, without a word: the expected ones (IsExpectedEnd: a
    // connection the client reset before it was accepted) as much as the rare others.
    if (IsOutOfDescriptors(ec) && state->context->table->MakeRoom()) continue;
    retryTimer.expires_after(ACCEPT_RETRY);
    co_await retryTimer.async_wait(asio::redirect_error(ON_LOOP, ec));
  }
}

// How often deadlines are checked: a tenth of the shortest, so that none is kept more than 10% late, and
// at most once a second. A check costs one pass over the connection table.
std::chrono::milliseconds DeadlineCheckPeriod(const Deadlines& deadlines) {
  const auto shortest =
      std::min({deadlines.tlsHandshake, deadlines.keepAliveIdle, deadlines.request, deadlines.answer});
  return std::clamp(shortest / 10, std::chrono::milliseconds(1), std::chrono::milliseconds(1000));
}

// Gives the memory of many connections back to the system once most of them have gone. glibc keeps the heap
// that freed connections leave for the process's next use, so an agent that once held a few thousand
// connections (a flood, a program leaking sockets) would otherwise keep that size for the rest of its life.
class MemoryGiver {
 public:
  // Called with the number of open connections at every deadline check.
  void Note(std::size_t connections) {
    peak_ = std::max(peak_, connections);
    if (peak_ < MANY || connections > peak_ / 8) return;
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
    peak_ = connections;
  }

 private:
  static constexpr std::size_t MANY = 256;  // fewer leave too little behind to be worth a trim
  std::size_t peak_ = 0;
};

// Closes the connections whose stage has overrun its deadline, says what was done to make room and gives
// memory back after many connections, until
// the server stops (which cancels the timer). The checks come a period apart on the table's clock
// (Limits::clock), which every deadline is read on as well.
asio::awaitable<void> EnforceDeadlines(std::shared_ptr<Server::State> state) {
  const auto period = DeadlineCheckPeriod(state->context->limits.deadlines);
  const auto& table = state->context->table;
  api::Clock& clock = state->clock;
  RoomLog roomLog(state->log, clock, table->Ceiling());
  MemoryGiver memory;
  for (;;) {
    const bool due = co_await state->deadlineTimer.WaitUntil(clock.Now() + period);
    if (!due) co_return;
    table->CloseOverdue();
    roomLog.Note(table->TakeRoomCounts());
    memory.Note(table->Count());
  }
}

}  // namespace

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() {
  boost::system::error_code ignored;
  for (auto& acceptor : state_->acceptors) acceptor.close(ignored);
  state_->deadlineTimer.Cancel();
  state_->certificateTimer.Cancel();
}

api::Result<std::unique_ptr<Server>> Server::Start(logger::Logger& log, Runtime& runtime,
                                                   const config::ServerSettings& config,
                                                   std::shared_ptr<RequestHandler> routes,
                                                   std::shared_ptr<UpgradeHandler> upgrade, Limits limits) {
  auto state = std::make_shared<State>(log, runtime, *limits.clock);
  if (auto listening = Listen(*state, config.listen, config.port); !listening) {
    return std::unexpected(listening.error());
  }
  std::shared_ptr<ssl::context> tls;
  if (config.tls) {
    auto context = MakeTlsContext(*config.tls);
    if (!context) return std::unexpected(context.error());
    tls = std::move(*context);
    state->certificateNames = DnsNamesOf(*tls);
    if (const auto dates = DatesOf(*tls)) {
      WarnAboutCertificate(log, config.tls->certificate, dates, *limits.clock);
      asio::co_spawn(state->io, WarnDailyWhileExpired(state, config.tls->certificate, *dates, *limits.clock),
                     asio::detached);
    }
  }
  const auto table = std::make_shared<ConnectionTable>(ConnectionCeilingFor(limits), *limits.clock, limits.room);
  state->context = std::make_shared<const SessionContext>(SessionContext{
      limits, table, std::move(tls), std::move(routes), std::move(upgrade), runtime.Device(), runtime.Status()});
  for (auto& acceptor : state->acceptors) {
    asio::co_spawn(acceptor.get_executor(), AcceptConnections(state, acceptor), asio::detached);
  }
  asio::co_spawn(state->io, EnforceDeadlines(state), asio::detached);
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

const std::vector<std::string>& Server::CertificateNames() const { return state_->certificateNames; }

int Server::Port() const { return state_->acceptors.front().local_endpoint().port(); }

std::size_t Server::ConnectionCount() const { return state_->context->table->Count(); }

std::size_t Server::IdleConnectionCount() const { return state_->context->table->IdleCount(); }

std::size_t Server::ConnectionCeiling() const { return state_->context->table->Ceiling(); }

}  // namespace extension::webserver
