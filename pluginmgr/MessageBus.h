// The plugin message queue and its dispatcher thread. Internal to the
// library: nothing here is exported or installed.
#pragma once

#include <Poco/JSON/Array.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qrn {

/// One accepted plugin message.
struct Message
{
    /// The message's "to" array, shared with the object parsed at intake:
    /// the dispatcher reads the recipients from it without parsing again.
    Poco::JSON::Array::Ptr to;
    /// The text exactly as the sender wrote it; each recipient gets a copy.
    std::string text;
};

/// Accepted and not yet taken by the dispatcher, oldest first. Never holds
/// more than maxPendingMessages + 1 messages.
extern std::list<std::shared_ptr<Message>> pendingMessages;
/// The batch the dispatcher delivers. Only the dispatcher thread touches it.
extern std::list<std::shared_ptr<Message>> dispatchMessages;
/// Guards pendingMessages, the hand-over of a batch and changes of
/// dispatchRunning. Taken after pluginMapMutex, never before it.
extern std::mutex messageMutex;
extern std::condition_variable messageCondition;
/// True while the dispatcher is to keep running; changed only under
/// messageMutex, so a stop request cannot slip between the dispatcher's test
/// and its wait.
extern std::atomic<bool> dispatchRunning;
/// Set when pending messages were discarded; the dispatcher then abandons the
/// rest of the batch it is delivering. Cleared when it takes the next batch,
/// which holds only messages sent since.
extern std::atomic<bool> messageDropped;
/// The dispatcher; holds no thread while none runs.
extern std::thread dispatchThread;

/// Above this many waiting messages, a new message discards all of them: the
/// queue is bounded by dropping, never by blocking a sender.
constexpr std::size_t maxPendingMessages = 50;

/// The message intake handed to every started plugin. Parses `text`, and
/// queues it when it is a JSON object whose "to" member is an array. Any
/// thread, at any time; never throws and never waits for a delivery.
void messageCallback(std::string text);

/// The dispatcher thread's body.
void dispatchLoop();

/// Whether a dispatcher thread was started and not yet joined.
bool dispatcherStarted();

/// Starts the dispatcher thread. Returns false, and changes nothing, when
/// one was started and not yet joined. Throws std::system_error when the
/// thread cannot be created.
bool startDispatcher();

/// Asks the dispatcher to end, wakes it and joins it. Messages still pending
/// stay queued for a later dispatcher. Does nothing when none runs. Must not
/// be called from the dispatcher thread.
void stopDispatcher();

} // namespace qrn
