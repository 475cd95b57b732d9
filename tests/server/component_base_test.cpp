// Event delivery of TqvrWSComponent_Base: the three NotifyEvents modes, the
// drain of the queued-event lists, held messages.
#include "server/component_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/event_loop.h"
#include "server/connection.h"

namespace {

// A connection whose writes and closes do nothing, so events can be fed to the component without a
// socket.
class TFakeConnection : public TqvrWSConnection {
public:
  void WriteData(std::string_view, int, TwsStreaming) override {}
  void WriteData(TqvrWSBinary, int, TwsStreaming) override {}
  void Close(int) override {}
  void Disconnect(int) override {}
  void DisconnectPeer() override {}
};

class TTestComponent : public TqvrWSComponent_Base {
public:
  // Connections passed to DoFreeConnection, in the order they were handed over.
  std::vector<TqvrWSConnectionPtr> Freed;

protected:
  // Sets the connection's Freed flag and records it; the tests count entries to see that a
  // connection is handed over only once.
  void DoFreeConnection(const TqvrWSConnectionPtr& Connection) override {
    Connection->Freed = true;
    Freed.push_back(Connection);
  }
};

class ComponentBase : public ::testing::Test {
protected:
  // With FLoop installed, events queued for the main thread are raised only when a test calls
  // ProcessPending.
  void SetUp() override { platform::SetMainLoop(&FLoop); }
  void TearDown() override {
    // Pending work is drained while FLoop is still installed, before it is removed.
    FLoop.ProcessPending();
    platform::SetMainLoop(nullptr);
  }
  platform::TEventLoop FLoop;
  TTestComponent FComponent;
  // Shared by the tests; notification and internal flags are changed on it or on fresh ones per
  // test.
  TqvrWSConnectionPtr FConnection = std::make_shared<TFakeConnection>();
};

TEST_F(ComponentBase, FailingHandlerIsDroppedReportedAndTheRestStillRaisedInOrder) {
  std::vector<std::string> Raised;
  std::vector<std::string> Reported;
  FComponent.OnMessage = [&](TqvrWSConnection*, const std::string& Text) {
    Raised.push_back(Text);
    if (Text == "bad") throw std::runtime_error("malformed text");
  };
  FComponent.OnException = [&](TqvrWSConnection* Connection, const std::exception& E) {
    EXPECT_EQ(Connection, FConnection.get());
    Reported.push_back(E.what());
  };
  // Four messages are queued, and one drain raises them all in order.
  for (const char* Text : {"a", "bad", "b", "c"}) FComponent.DoNotifyMessage(FConnection, Text);
  FLoop.ProcessPending();
  EXPECT_EQ(Raised, (std::vector<std::string>{"a", "bad", "b", "c"}));
  // Only the failing handler's exception is reported; the other three raise normally.
  EXPECT_EQ(Reported, std::vector<std::string>{"malformed text"});
  // Nothing is left at the head of the list to be raised again.
  FComponent.DoNotifyMessage(FConnection, "d");
  FLoop.ProcessPending();
  EXPECT_EQ(Raised.back(), "d");
  EXPECT_EQ(Raised.size(), 5u);
}

TEST_F(ComponentBase, FailingHandlerWithoutOnExceptionGoesToStandardError) {
  std::vector<std::string> Raised;
  FComponent.OnConnect = [&](TqvrWSConnection*) {
    Raised.push_back("connect");
    throw std::runtime_error("handler failed");
  };
  // gtest's capture collects what the component writes to standard error.
  testing::internal::CaptureStderr();
  FComponent.DoNotifyConnect(FConnection);
  FComponent.DoNotifyConnect(FConnection);
  FLoop.ProcessPending();
  std::string Errors = testing::internal::GetCapturedStderr();
  // The second connect is still raised after the first handler threw.
  EXPECT_EQ(Raised.size(), 2u);
  EXPECT_NE(Errors.find("handler failed"), std::string::npos);
}

TEST_F(ComponentBase, DisconnectHandsTheConnectionOverAfterTheEventEvenWhenTheHandlerFails) {
  std::vector<std::string> Seen;
  FComponent.OnDisconnect = [&](TqvrWSConnection*, int Code) {
    // The freed count at the time of the event shows whether the hand-over came before it; 0 means
    // after.
    Seen.push_back("disconnect " + std::to_string(Code) + " freed " + std::to_string(FComponent.Freed.size()));
    throw std::runtime_error("x");
  };
  FComponent.OnException = [](TqvrWSConnection*, const std::exception&) {};
  // No close code was given, so the event carries 0.
  FComponent.DoNotifyDisconnect(FConnection);
  EXPECT_TRUE(Seen.empty());  // queued for the main thread
  FLoop.ProcessPending();
  EXPECT_EQ(Seen, std::vector<std::string>{"disconnect 0 freed 0"});
  EXPECT_EQ(FComponent.Freed.size(), 1u);
  // Handed over once only.
  FComponent.DoNotifyDisconnect(FConnection);
  FLoop.ProcessPending();
  EXPECT_EQ(FComponent.Freed.size(), 1u);
}

TEST_F(ComponentBase, ModesDecideTheThread) {
  std::thread::id HandlerThread;
  FComponent.OnMessage = [&](TqvrWSConnection*, const std::string&) { HandlerThread = std::this_thread::get_id(); };

  // In neNoSync mode the handler runs on the thread that produced the event.
  FComponent.SetNotifyEvents(TwsNotifyEvent::neNoSync);
  std::thread::id Producer;
  std::thread([&] {
    Producer = std::this_thread::get_id();
    FComponent.DoNotifyMessage(FConnection, "x");
  }).join();
  EXPECT_EQ(HandlerThread, Producer);

  // In neSynchronous mode the producer blocks until the main thread has raised the event.
  FComponent.SetNotifyEvents(TwsNotifyEvent::neSynchronous);
  std::atomic<bool> Returned{false};
  std::thread Worker([&] {
    FComponent.DoNotifyMessage(FConnection, "y");
    Returned = true;
  });
  // The producer waits until the main thread has raised the event.
  while (!Returned) FLoop.ProcessPending();
  Worker.join();
  EXPECT_EQ(HandlerThread, std::this_thread::get_id());
}

TEST_F(ComponentBase, ExceptionEventsCarryTheExceptionOrOneMadeFromTheText) {
  std::vector<std::string> Seen;
  FComponent.OnException = [&](TqvrWSConnection* C, const std::exception& E) {
    Seen.push_back(std::string(C ? "conn " : "none ") + E.what());
  };
  // With no exception object, one is made from the text.
  FComponent.DoNotifyException(FConnection, "text only", nullptr);
  // An exception with its own message keeps it and the text is ignored; a null connection reaches
  // the handler as null.
  FComponent.DoNotifyException(nullptr, "ignored", std::make_exception_ptr(std::logic_error("own message")));
  // An empty message is filled in from the text.
  FComponent.DoNotifyException(FConnection, "fills an empty message", std::make_exception_ptr(std::runtime_error("")));
  FLoop.ProcessPending();
  EXPECT_EQ(Seen, (std::vector<std::string>{"conn text only", "none own message", "conn fills an empty message"}));
}

TEST_F(ComponentBase, HeldMessagesAreRaisedTextsFirstWhenQueueingStops) {
  std::vector<std::string> Seen;
  FComponent.OnMessage = [&](TqvrWSConnection*, const std::string& Text) { Seen.push_back("text " + Text); };
  FComponent.OnBinary = [&](TqvrWSConnection*, const std::string& Data) { Seen.push_back("binary " + Data); };
  // While queueing is on, messages are held even through ProcessPending.
  FComponent.SetQueueMessages(true);
  FComponent.DoNotifyBinary(FConnection, "b1");
  FComponent.DoNotifyMessage(FConnection, "t1");
  FComponent.DoNotifyBinary(FConnection, "b2");
  FComponent.DoNotifyMessage(FConnection, "t2");
  FLoop.ProcessPending();
  EXPECT_TRUE(Seen.empty());
  // Turning queueing off raises the held messages at once, texts first and then binaries, each in
  // arrival order.
  FComponent.SetQueueMessages(false);
  EXPECT_EQ(Seen, (std::vector<std::string>{"text t1", "text t2", "binary b1", "binary b2"}));

  FComponent.SetQueueMessages(true);
  FComponent.DoNotifyMessage(FConnection, "dropped");
  FLoop.ProcessPending();
  // QueueClear throws away held messages, so nothing is raised when queueing stops.
  FComponent.QueueClear();
  FComponent.SetQueueMessages(false);
  EXPECT_EQ(Seen.size(), 4u);
}

TEST_F(ComponentBase, NothingIsDeliveredForInternalConnectionsOrWithoutNotifyConnection) {
  int Connects = 0;
  FComponent.OnConnect = [&](TqvrWSConnection*) { ++Connects; };
  // Without NotifyConnection the connect is not raised.
  FConnection->NotifyConnection = false;
  FComponent.DoNotifyConnect(FConnection);
  auto Internal = std::make_shared<TFakeConnection>();
  // Internal connections get no connect event, and their disconnect only hands them over.
  Internal->Internal = true;
  FComponent.DoNotifyConnect(Internal);
  FComponent.DoNotifyDisconnect(Internal);
  FLoop.ProcessPending();
  EXPECT_EQ(Connects, 0);
  // An internal connection's disconnect only hands it over.
  EXPECT_EQ(FComponent.Freed.size(), 1u);
}

TEST_F(ComponentBase, DrainPostedBeforeDestructionFindsNothing) {
  int Raised = 0;
  {
    TTestComponent Short;
    Short.OnMessage = [&](TqvrWSConnection*, const std::string&) { ++Raised; };
    // The drain this queues runs only after Short has been destroyed, and must then raise nothing.
    Short.DoNotifyMessage(FConnection, "x");
  }
  FLoop.ProcessPending();
  EXPECT_EQ(Raised, 0);
}

}  // namespace
