#include "platform/common/window_manager.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/kernel.h"

namespace zep::platform {

namespace {

// The range has room for 0x4000 (16384) different names.
constexpr std::uint32_t kFirstRegisteredMessage = 0xC000;
constexpr std::uint32_t kLastRegisteredMessage = 0xFFFF;

struct Queue;

// A message sent from another thread; lives on the sender's stack until done.
struct SentMessage {
  Message message;
  // The queue whose wake the sender sleeps on, signalled when done is set.
  std::shared_ptr<Queue> sender;
  LResult result = 0;
  // Guarded by the manager's mutex; Send does not return, and so end this record's life, before it
  // is true.
  bool done = false;
};

struct Queue {
  std::deque<Message> posted;
  // Not owned: these point into the stacks of waiting senders.
  std::deque<SentMessage*> sent;
  bool quit = false;
  int quit_code = 0;
  // Whether the owning thread has arranged for the queue's removal when it ends.
  bool hooked = false;
  // Signals both new work and the reply to a send, so a waiter must recheck its own condition
  // after waking.
  std::condition_variable wake;
};

struct Window {
  std::uint32_t owner = 0;
  std::string class_name;
  std::string title;
  // Not owned; it must outlive the window.
  WindowProcedure* procedure = nullptr;
};

bool SameTextNoCase(const std::string& a, const char* b) {
  return CompareNoCase(a.c_str(), b) == 0;
}

struct NoCaseLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return CompareNoCase(a.c_str(), b.c_str()) < 0;
  }
};

}  // namespace

struct InProcessWindowManager::State {
  std::mutex mutex;
  std::unordered_map<std::uint32_t, std::shared_ptr<Queue>> queues;
  std::map<WindowHandle, Window> windows;  // in creation order
  // Starts above 0, which means "no window", and only rises, so the map's key order is the order
  // of creation.
  WindowHandle next_window = 0x10;
  // Names compare without regard to letter case, as atoms do.
  std::map<std::string, std::uint32_t, NoCaseLess> message_names;
  std::uint32_t next_message = kFirstRegisteredMessage;

  // The queue of a thread, made on first use. For the calling thread, also arranges
  // that the queue and the thread's windows go when the thread ends.
  std::shared_ptr<Queue> QueueOf(std::uint32_t thread_id, const std::shared_ptr<State>& self);
  // Runs one sent message on the owning thread; the lock is released around the call.
  void RunSent(std::unique_lock<std::mutex>& lock, SentMessage* sent);
  void ThreadEnded(std::uint32_t thread_id);
};

namespace {

// Ends the calling thread's queues in every manager it used, as Windows does when a
// thread exits: pending senders are released and its windows are gone.
class ThreadExitHook {
 public:
  ~ThreadExitHook() {
    // A manager destroyed before the thread ended no longer locks and is skipped.
    for (const auto& weak : states_)
      if (auto state = weak.lock()) state->ThreadEnded(OsThreadId());
  }
  void Add(const std::shared_ptr<InProcessWindowManager::State>& state) {
    states_.push_back(state);
  }

 private:
  // Weak, so the hook does not keep a destroyed manager's state alive until the thread ends.
  std::vector<std::weak_ptr<InProcessWindowManager::State>> states_;
};

thread_local ThreadExitHook exit_hook;

}  // namespace

std::shared_ptr<Queue> InProcessWindowManager::State::QueueOf(std::uint32_t thread_id,
                                                              const std::shared_ptr<State>& self) {
  std::shared_ptr<Queue>& queue = queues[thread_id];
  if (!queue) queue = std::make_shared<Queue>();
  // The hook is thread-local, so it can be set only by the thread itself. A queue made early by
  // PostToThread stays unhooked until its own thread first comes here; the flag then prevents a
  // second entry.
  if (thread_id == OsThreadId() && !queue->hooked) {
    queue->hooked = true;
    exit_hook.Add(self);
  }
  // Returned as a counted copy, so a caller's queue stays valid even if it is erased from the map.
  return queue;
}

void InProcessWindowManager::State::RunSent(std::unique_lock<std::mutex>& lock, SentMessage* sent) {
  // Looked up only now, because the window may have been destroyed while the message waited; the
  // sender then gets 0.
  const auto it = windows.find(sent->message.window);
  WindowProcedure* procedure = it == windows.end() ? nullptr : it->second.procedure;
  LResult result = 0;
  if (procedure != nullptr) {
    // The mutex is not recursive, and the procedure may post, send or destroy windows.
    lock.unlock();
    const Message& m = sent->message;
    result = procedure->HandleMessage(m.window, m.message, m.wparam, m.lparam);
    lock.lock();
  }
  sent->result = result;
  // Set with the lock held: once it is released the sender may return, and the record must not be
  // touched again.
  sent->done = true;
  sent->sender->wake.notify_all();
}

void InProcessWindowManager::State::ThreadEnded(std::uint32_t thread_id) {
  std::lock_guard<std::mutex> lock(mutex);
  const auto it = queues.find(thread_id);
  if (it != queues.end()) {
    // These senders would otherwise wait forever; they get the initial result, 0.
    for (SentMessage* sent : it->second->sent) {
      sent->done = true;
      sent->sender->wake.notify_all();
    }
    queues.erase(it);
  }
  for (auto w = windows.begin(); w != windows.end();)
    w = w->second.owner == thread_id ? windows.erase(w) : std::next(w);
}

InProcessWindowManager::InProcessWindowManager() : state_(std::make_shared<State>()) {}

InProcessWindowManager::~InProcessWindowManager() = default;

std::uint32_t InProcessWindowManager::RegisterMessageName(const char* name) {
  if (name == nullptr || *name == '\0') return 0;
  std::lock_guard<std::mutex> lock(state_->mutex);
  const auto it = state_->message_names.find(name);
  if (it != state_->message_names.end()) return it->second;
  // After 0xFFFF is given out, new names get 0, while known ones are still answered above.
  if (state_->next_message > kLastRegisteredMessage) return 0;
  const std::uint32_t number = state_->next_message++;
  state_->message_names.emplace(name, number);
  return number;
}

WindowHandle InProcessWindowManager::CreateHiddenWindow(const char* class_name, const char* title,
                                                        std::uint32_t /*style*/,
                                                        std::uint32_t /*ex_style*/, int /*x*/,
                                                        int /*y*/, int /*width*/, int /*height*/,
                                                        WindowProcedure* procedure) {
  if (procedure == nullptr || class_name == nullptr || *class_name == '\0') return 0;
  std::lock_guard<std::mutex> lock(state_->mutex);
  const std::uint32_t owner = OsThreadId();
  // Called for its side effect: it hooks the thread, so that the window goes when the thread ends.
  state_->QueueOf(owner, state_);
  const WindowHandle handle = state_->next_window++;
  state_->windows[handle] = Window{owner, class_name, title != nullptr ? title : "", procedure};
  return handle;
}

bool InProcessWindowManager::Destroy(WindowHandle window) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const auto it = state_->windows.find(window);
  if (it == state_->windows.end() || it->second.owner != OsThreadId()) return false;
  state_->windows.erase(it);
  return true;
}

LResult InProcessWindowManager::DefaultProcedure(WindowHandle /*window*/, std::uint32_t message,
                                                 WParam /*wparam*/, LParam /*lparam*/) {
  // The session may end: agree, as the default procedure of Windows does.
  return message == kWmQueryEndSession ? 1 : 0;
}

WindowHandle InProcessWindowManager::FindByTitle(const char* class_name, const char* title) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (const auto& [handle, window] : state_->windows) {
    // A null class or title matches every window.
    if (class_name != nullptr && !SameTextNoCase(window.class_name, class_name)) continue;
    if (title != nullptr && !SameTextNoCase(window.title, title)) continue;
    return handle;
  }
  return 0;
}

bool InProcessWindowManager::Post(WindowHandle window, std::uint32_t message, WParam wparam,
                                  LParam lparam) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::uint32_t owner = OsThreadId();
  if (window != 0) {
    const auto it = state_->windows.find(window);
    if (it == state_->windows.end()) return false;
    owner = it->second.owner;
  }
  const auto queue = state_->QueueOf(owner, state_);
  queue->posted.push_back(Message{window, message, wparam, lparam});
  queue->wake.notify_all();
  return true;
}

LResult InProcessWindowManager::Send(WindowHandle window, std::uint32_t message, WParam wparam,
                                     LParam lparam) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  const auto it = state_->windows.find(window);
  if (it == state_->windows.end()) return 0;
  const std::uint32_t me = OsThreadId();
  // A direct call, since a queued message would wait for this same thread to serve it.
  if (it->second.owner == me) {
    WindowProcedure* procedure = it->second.procedure;
    lock.unlock();
    return procedure->HandleMessage(window, message, wparam, lparam);
  }
  const auto mine = state_->QueueOf(me, state_);
  SentMessage sent{Message{window, message, wparam, lparam}, mine};
  const auto owner = state_->QueueOf(it->second.owner, state_);
  owner->sent.push_back(&sent);
  owner->wake.notify_all();
  while (!sent.done) {
    // Suppose A waits here for B, and B's procedure sends to A. A wakes, runs B's message and
    // marks it done; B then finishes its procedure, which completes A's send.
    if (!mine->sent.empty()) {
      SentMessage* incoming = mine->sent.front();
      mine->sent.pop_front();
      state_->RunSent(lock, incoming);
      continue;
    }
    // Releases the mutex while asleep; without that no other thread could set done.
    mine->wake.wait(lock);
  }
  return sent.result;
}

void InProcessWindowManager::PostQuit(int exit_code) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const auto queue = state_->QueueOf(OsThreadId(), state_);
  // A flag, not a queue entry, so a second call before GetNext reads it just replaces the exit
  // code.
  queue->quit = true;
  queue->quit_code = exit_code;
  queue->wake.notify_all();
}

bool InProcessWindowManager::PostToThread(std::uint32_t thread_id, std::uint32_t message,
                                          WParam wparam, LParam lparam) {
  if (thread_id == 0) return false;
  std::lock_guard<std::mutex> lock(state_->mutex);
  // The queue is made here if its thread has not run a loop yet: a stop request must
  // not be lost because it came early.
  const auto queue = state_->QueueOf(thread_id, state_);
  queue->posted.push_back(Message{0, message, wparam, lparam});
  queue->wake.notify_all();
  return true;
}

int InProcessWindowManager::GetNext(Message* out) {
  if (out == nullptr) return -1;
  std::unique_lock<std::mutex> lock(state_->mutex);
  const auto queue = state_->QueueOf(OsThreadId(), state_);
  for (;;) {
    if (!queue->sent.empty()) {
      SentMessage* sent = queue->sent.front();
      queue->sent.pop_front();
      state_->RunSent(lock, sent);
      // Starts over, so sent messages that arrived during the call still go ahead of posted ones.
      continue;
    }
    while (!queue->posted.empty()) {
      const Message message = queue->posted.front();
      queue->posted.pop_front();
      // Messages for a window destroyed since they were posted are dropped.
      if (message.window != 0 && state_->windows.count(message.window) == 0) continue;
      *out = message;
      // A posted kWmQuit answers 0 at its own place in the queue, leaving later messages there.
      return message.message == kWmQuit ? 0 : 1;
    }
    if (queue->quit) {
      // Cleared so that the thread can run another loop later. With two messages posted and then
      // PostQuit(3), three calls answer 1, 1 and 0, the last with wparam 3.
      queue->quit = false;
      *out = Message{0, kWmQuit, static_cast<WParam>(queue->quit_code), 0};
      return 0;
    }
    queue->wake.wait(lock);
  }
}

LResult InProcessWindowManager::Dispatch(const Message& message) {
  WindowProcedure* procedure = nullptr;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Thread messages carry window 0, which is never in the map, so they get 0 here and the loop's
    // caller must handle them itself.
    const auto it = state_->windows.find(message.window);
    // Procedures run on the thread that owns the window, nowhere else.
    if (it == state_->windows.end() || it->second.owner != OsThreadId()) return 0;
    procedure = it->second.procedure;
  }
  // Called outside the locked block, so the procedure can use the manager.
  return procedure->HandleMessage(message.window, message.message, message.wparam, message.lparam);
}

int InProcessWindowManager::ShowMessageBox(const char* text, const char* caption,
                                           std::uint32_t /*type*/) {
  // Where standard error is gone the box has nowhere to show; OK is still the answer.
  (void)std::fprintf(stderr, "%s: %s\n", caption != nullptr ? caption : "",
                     text != nullptr ? text : "");
  (void)std::fflush(stderr);
  return kIdOk;
}

}  // namespace zep::platform
