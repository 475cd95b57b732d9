// Publishing with retention, and the replay of retained texts to a new subscriber.
#include "protocols/message/protocol_qvr_server.h"

namespace {

// Both method and result are set to Event. Callers refill the message after each Write.
void FillEvent(TqvrWSMessage& Message, const std::string& Text, const std::string& Channel) {
  Message.SetMethod(std::string(qvr_method::Event));
  Message.SetResult(std::string(qvr_method::Event));
  Message.SetText(Text);
  Message.SetChannel(Channel);
}

}  // namespace

void TqvrWSProtocol_qvr_Server::Publish(const std::string& aMessage, const std::string& aChannel,
                                        const std::string& aExclude, const std::string& aInclude, TwsQueue aQueue) {
  std::vector<std::string> Names;
  // A channel list is split into names, and each name is retained and broadcast separately. With
  // no names, nothing is published.
  SplitChannels(aChannel, Names);
  for (const std::string& Name : Names) {
    TqvrWSMessage Message;
    Message.DoEnterWrite(true);
    FillEvent(Message, aMessage, Name);
    // Level 1 keeps only the latest text of each channel.
    if (aQueue == TwsQueue::queueLevel1) {
      const std::string Text = Message.Write();
      TqvrWSQueuedMessage* Entry = GetQueuedMessages(Name);
      TqvrLockGuard Guard(Entry->Lock);
      Entry->Queue.clear();
      Entry->Queue.push_back(Text);
    } else if (aQueue == TwsQueue::queueLevel2) {
      const std::string Text = Message.Write();
      TqvrWSQueuedMessage* Entry = GetQueuedMessages(Name);
      TqvrLockGuard Guard(Entry->Lock);
      Entry->Queue.push_back(Text);
      // Bounded, so that a publisher cannot grow the server's memory without limit.
      while (QueueLevel2Limit > 0 && Entry->Queue.size() > QueueLevel2Limit) Entry->Queue.pop_front();
    }
    // Writing emptied the message.
    FillEvent(Message, aMessage, Name);
    // DoBroadcast receives the plain name and derives the channel key itself.
    DoBroadcast(&Message, Name, aExclude, aInclude);
  }
}

void TqvrWSProtocol_qvr_Server::Publish(const std::string& aMessage, const std::string& aChannel, TwsQueue aQueue) {
  Publish(aMessage, aChannel, "", "", aQueue);
}

TqvrWSQueuedMessage* TqvrWSProtocol_qvr_Server::GetQueuedMessages(const std::string& aChannel) {
  TqvrLockGuard Guard(FQueuedLock);
  for (const auto& Entry : FQueuedMessages)
    if (Entry->ID == aChannel) return Entry.get();
  // The vector holds unique_ptrs, so an entry's address stays fixed while the vector grows.
  auto Entry = std::make_unique<TqvrWSQueuedMessage>();
  Entry->ID = aChannel;
  FQueuedMessages.push_back(std::move(Entry));
  return FQueuedMessages.back().get();
}

bool TqvrWSProtocol_qvr_Server::ClearQueue(const std::string& aChannel) {
  // Asking about an unknown channel creates an empty entry for it. The result is true in every
  // case.
  TqvrWSQueuedMessage* Entry = GetQueuedMessages(aChannel);
  TqvrLockGuard Guard(Entry->Lock);
  Entry->Queue.clear();
  return true;
}

std::vector<std::string> TqvrWSProtocol_qvr_Server::QueuedTexts(const std::string& aChannel) {
  TqvrWSQueuedMessage* Entry = GetQueuedMessages(aChannel);
  TqvrLockGuard Guard(Entry->Lock);
  return {Entry->Queue.begin(), Entry->Queue.end()};
}

void TqvrWSProtocol_qvr_Server::DoSendQueuedMessages(const std::string& aChannel, TqvrWSConnection* Connection) {
  if (!Connection) return;
  TqvrWSQueuedMessage* Entry = GetQueuedMessages(aChannel);
  std::vector<std::string> Texts;
  {
    // Copied under the lock; a publish on another thread meanwhile is not replayed twice.
    TqvrLockGuard Guard(Entry->Lock);
    Texts.assign(Entry->Queue.begin(), Entry->Queue.end());
  }
  if (Texts.empty()) return;
  TqvrWSMessage* Message = GetWSMessageByConnection(Connection);
  const std::string ConnectionGuid = Connection->Guid();
  for (const std::string& Text : Texts) {
    // Each retained text is parsed into the connection's own message object. A text that fails to
    // parse is reported and skipped.
    if (!ReadReceived(Connection, *Message, Text)) continue;
    Message->SetMethod(std::string(qvr_method::Event));
    Message->SetResult(std::string(qvr_method::Event));
    // Include restricts the broadcast to this connection's guid, so the replay reaches only the
    // new subscriber, on the channel stored in the text. At levels 1 and 2 the replay is recorded
    // for resending like any broadcast.
    DoBroadcast(Message, Message->Channel(), "", ConnectionGuid);
  }
}

void TqvrWSProtocol_qvr_Server::DoBeforePublish(TqvrWSConnection* Connection, const std::string& aChannel,
                                                std::string& aText, bool& Accept) {
  // The caller starts Accept as true, so with no handler every publish passes. The handler may
  // also rewrite the text.
  if (OnBeforePublish) OnBeforePublish(Connection, aChannel, aText, Accept);
}
