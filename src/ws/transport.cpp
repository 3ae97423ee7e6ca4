/*
 * Transport lets a connection be written to from many tasks. wrmx_ serializes writes, and every
 * message, value or byte write goes through writeLocked under it. mx_ guards the callbacks, the
 * context and the closed flag. OnWrite takes mx_ and then wrmx_.
 */
#include <utility>

#include "ws/ws.h"

namespace ws {

void Transport::Write(const Message& message) { Write(Value(api::ToJSON(message))); }

void Transport::Write(const Value& value) {
  std::lock_guard lock(wrmx_);
  (void)writeLocked(value);
}

base::Status Transport::writeLocked(const Value& value) {
  if (!onWrite_) return base::Fail("ws: transport has no writer");
  return onWrite_(value);
}

void Transport::Close() {
  std::lock_guard lock(mx_);
  // closed_ is set after the callbacks have run, and a callback registered after Close runs at
  // once.
  for (const auto& callback : onClose_) callback();
  closed_ = true;
}

void Transport::OnClose(std::function<void()> callback) {
  std::unique_lock lock(mx_);
  if (closed_) {
    lock.unlock();
    // The late callback runs after the lock is released.
    callback();
    return;
  }
  onClose_.push_back(std::move(callback));
}

void Transport::OnWrite(WriteFunc writer) {
  std::lock_guard lock(mx_);
  // The change callback runs before the writer is replaced, under mx_.
  if (onChange_) onChange_();
  // Taking the write lock lets a write in progress finish with the old writer.
  std::lock_guard writeLock(wrmx_);
  onWrite_ = std::move(writer);
}

void Transport::OnChange(std::function<void()> callback) {
  std::lock_guard lock(mx_);
  onChange_ = std::move(callback);
}

void Transport::WithContext(const std::function<void(Context&)>& fn) {
  std::lock_guard lock(mx_);
  // The context is created on first use, and fn runs while mx_ is held.
  if (!ctx_) ctx_ = std::make_unique<Context>();
  fn(*ctx_);
}

bool Transport::closed() const {
  std::lock_guard lock(mx_);
  return closed_;
}

base::Result<size_t> Transport::ByteWriter::Write(std::string_view bytes) {
  std::lock_guard lock(transport_.wrmx_);
  if (auto status = transport_.writeLocked(Bytes{std::string(bytes)}); !status) {
    return std::unexpected(status.error());
  }
  // Success reports the whole input length, since the bytes go out as one message.
  return bytes.size();
}

}  // namespace ws
