// A disk that hands every operation to another one: the base of the test
// disks that change one or two operations of the disk they wrap.
#ifndef FORWARDING_DISK_H_
#define FORWARDING_DISK_H_

#include <chrono>
#include <cstdint>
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
  int Lock(int fd, bool wait) override { return d_.Lock(fd, wait); }
  std::int64_t Now() override { return d_.Now(); }
  int ProcessId() override { return d_.ProcessId(); }
  unsigned UserId() override { return d_.UserId(); }
  bool ProcessExists(int pid) override { return d_.ProcessExists(pid); }
  void Pause(std::chrono::milliseconds d) override { d_.Pause(d); }

 private:
  dos::Disk& d_;
};

#endif  // FORWARDING_DISK_H_
