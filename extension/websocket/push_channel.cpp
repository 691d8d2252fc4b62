/*
 * Takes a connection from its announcement to the broadcast. Each connection's task reads until
 * "readers" arrives, waits for a non-empty reader list, sends it and moves the connection into
 * connectionMap. A separate endless loop then compares the device's record with what each
 * registered page was last sent and sends where they differ. The mutex covers only the map, so a
 * page still waiting for readers holds up no other.
 */
#include "extension/websocket/push_channel.h"

#include <vector>

#include "extension/logger/logger.h"
#include "extension/logger/quote.h"
#include "extension/websocket/message.h"
#include "extension/websocket/ticker.h"

namespace extension::websocket {
namespace {

void logSendError(const api::Error& error) { logger::Print("Websocket message send error: " + logger::Quote(error.text)); }

}  // namespace

PushChannel::PushChannel(api::Clock& clock) : clock_(clock) {}

void PushChannel::SetHandler(std::shared_ptr<api::Handler> item) { handler_ = std::move(item); }

void PushChannel::approveSendingCardData(std::unique_ptr<Connection> connection) {
  model::InputMessage message;  // one record for all messages: a message without a type keeps the last one
  for (;;) {
    const auto text = connection->Read();
    // A failed read is turned into a failed status, so read and decoding errors share the branch
    // below.
    api::Status decoded = text ? decodeInputMessage(*text, message) : api::Status(std::unexpected(text.error()));
    if (!decoded) {
      logger::Print("Websocket message read error: " + logger::Quote(decoded.error().text));
      connection->Close();
      return;
    }
    if (message.Type == "readers") break;
    logger::Print("Received incorrect input message: " + model::String(message));
  }
  // On false the connection is already closed and is destroyed on return, without ever entering
  // the map.
  if (waitUntilSendReaders(*connection)) addConnection(std::move(connection));
}

bool PushChannel::waitUntilSendReaders(Connection& connection) {
  Ticker ticker(clock_, TIMEOUT);
  for (;;) {
    ticker.Wait();
    const auto readers = handler_->GetReaders();
    if (!readers || readers->empty()) continue;  // not logged: a page may wait long for its first reader
    const auto sent = connection.Send(encodeMessage(model::CardReaders{"readers", *readers}));
    if (sent) return true;
    logSendError(sent.error());
    connection.Close();
    return false;
  }
}

void PushChannel::addConnection(std::unique_ptr<Connection> connection) {
  std::lock_guard lock(mutex);
  connectionMap.emplace(std::move(connection), model::Policy{});
}

void PushChannel::sendMessageIfNecessary() {
  std::lock_guard lock(mutex);
  if (connectionMap.empty()) return;  // no page: the device is not asked

  const auto data = handler_->GetData();
  if (!data || model::IsEmpty(*data)) {
    // The record went away: forget what each page was sent, so that it is sent again when it comes back.
    for (auto& [connection, sent] : connectionMap) sent = model::Policy{};
    return;
  }

  // Encoded once per pass, since each page that needs the record gets the same text.
  const std::string message = encodeMessage(model::CardData{"data", *data});
  // Failed connections are collected and erased after the loop, because erasing the current
  // element would invalidate the iterator the loop advances.
  std::vector<ConnectionMap::iterator> removeConnections;
  for (auto it = connectionMap.begin(); it != connectionMap.end(); ++it) {
    if (it->second == *data) continue;
    // Stored before the send: if the send fails, the entry is erased below along with its record.
    it->second = *data;
    const auto sent = it->first->Send(message);
    if (sent) continue;
    logSendError(sent.error());
    removeConnections.push_back(it);
  }
  for (const auto it : removeConnections) {
    it->first->Close();
    // Destroys the connection, which the map's key owns; the other collected iterators stay valid,
    // as unordered_map's erase invalidates only the erased element's.
    connectionMap.erase(it);
  }
}

void PushChannel::StartSendingDataIfNecessary() {
  Ticker ticker(clock_, TIMEOUT);
  for (;;) {
    ticker.Wait();
    sendMessageIfNecessary();
  }
}

std::size_t PushChannel::ConnectionCount() {
  std::lock_guard lock(mutex);
  return connectionMap.size();
}

}  // namespace extension::websocket
