// A disk that hands every operation to another one: the base of the test
// disks that change one or two operations of the disk they wrap.
#ifndef FORWARDING_DISK_H_
#define FORWARDING_DISK_H_

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "disk.h"

class ForwardingDisk : public dos::Disk {
 public:
  explicit ForwardingDisk(dos::Disk& disk) : d_(disk) {}

  int Open(const std::string& path, int flags, unsigned mode) override {
    return d_.Open(path, flags, mode);
  }
  int Close(int fd) override { return d_.Close(fd); }
  std::int64_t Read(int fd, char* buf, std::size_t size) override {
    return d_.Read(fd, buf, size);
  }
  std::int64_t PRead(int fd, char* buf, std::size_t size,
                     std::uint64_t offset) override {
    return d_.PRead(fd, buf, size, offset);
  }
  std::int64_t Write(int fd, const char* buf, std::size_t size) override {
    return d_.Write(fd, buf, size);
  }
  int Truncate(int fd, std::uint64_t length) override {
    return d_.Truncate(fd, length);
  }
  int Sync(int fd) override { return d_.Sync(fd); }
  void StartWriteback(int fd) override { d_.StartWriteback(fd); }
  int Chmod(int fd, unsigned mode) override { return d_.Chmod(fd, mode); }
  int Chown(int fd, unsigned uid, unsigned gid) override {
    return d_.Chown(fd, uid, gid);
  }
  int Unblock(int fd) override { return d_.Unblock(fd); }
  int Stat(int fd, dos::FileStat& st) override { return d_.Stat(fd, st); }
  int LStat(const std::string& path, dos::FileStat& st) override {
    return d_.LStat(path, st);
  }
  int Rename(const std::string& from, const std::string& to) override {
    return d_.Rename(from, to);
  }
  int RenameNoReplace(const std::string& from, const std::string& to) override {
    return d_.RenameNoReplace(from, to);
  }
  int Unlink(const std::string& path) override { return d_.Unlink(path); }
  int Link(const std::string& from, const std::string& to) override {
    return d_.Link(from, to);
  }
  int OpenDirectory(const std::string& path, std::string& reached) override {
    return d_.OpenDirectory(path, reached);
  }
  int List(const std::string& dir, std::vector<std::string>& names) override {
    return d_.List(dir, names);
  }
  int AwaitWriters(int fd, std::chrono::milliseconds wait) override {
    return d_.AwaitWriters(fd, wait);
  }
  int Lock(int fd, std::chrono::milliseconds wait) override {
    return d_.Lock(fd, wait);
  }
  std::int64_t Now() override { return d_.Now(); }
  int ProcessId() override { return d_.ProcessId(); }
  unsigned UserId() override { return d_.UserId(); }
  bool ProcessExists(int pid) override { return d_.ProcessExists(pid); }
  void Pause(std::chrono::milliseconds d) override { d_.Pause(d); }

 private:
  // Not owned: the wrapped disk must outlive this object.
  dos::Disk& d_;
};

// The disk as a run without a lease sees it: where the tests cannot run
// the programs as another user than the writer, the rigs refuse every
// lease through it (--no-lease), as the kernel does to a non-owner.
class NoLeaseDisk final : public ForwardingDisk {
 public:
  using ForwardingDisk::ForwardingDisk;
  int AwaitWriters(int, std::chrono::milliseconds) override {
    errno = EACCES;
    return -1;
  }
};

// The disk of a run whose memory runs out once it has read bytes: the
// first read past them fails as an allocation for what it reads would
// (--memory-out-after), and with for_good every read from there on
// (--memory-out-from); else the run's memory is back for the reads after.
class MemoryOutDisk final : public ForwardingDisk {
 public:
  MemoryOutDisk(dos::Disk& disk, std::uint64_t bytes, bool for_good)
      : ForwardingDisk(disk), left_(bytes), for_good_(for_good) {}
  std::int64_t Read(int fd, char* buf, std::size_t size) override {
    return Count(ForwardingDisk::Read(fd, buf, Fit(size)));
  }
  std::int64_t PRead(int fd, char* buf, std::size_t size,
                     std::uint64_t offset) override {
    return Count(ForwardingDisk::PRead(fd, buf, Fit(size), offset));
  }

 private:
  std::size_t Fit(std::size_t size) {
    if (out_ && !for_good_) return size;
    if (left_ == 0) {
      out_ = true;
      throw std::bad_alloc();
    }
    return static_cast<std::size_t>(std::min<std::uint64_t>(size, left_));
  }
  std::int64_t Count(std::int64_t n) {
    if (n > 0 && !out_) left_ -= static_cast<std::uint64_t>(n);
    return n;
  }
  std::uint64_t left_;
  bool for_good_;
  bool out_ = false;  // it ran out once
};

#endif  // FORWARDING_DISK_H_
