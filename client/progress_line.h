#pragma once
// The progress line of zebbuild's file transfers. When it is enabled (the
// client enables it when standard error is a terminal) and a file takes
// longer than a second, one line shows the file, the bytes moved, the rate
// and, when the size is known (files sent), the time left; it is redrawn in
// place ("\r") a few times a second and cleared when the file is done.
// Disabled, it writes nothing. The session owns it and lends it to each
// transfer as its observer.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "protocol/file_transfer.h"

namespace qx::client {

class ProgressLine : public TransferObserver {
 public:
  ProgressLine(std::FILE* out, bool enabled) : out_(out), enabled_(enabled) {}
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void transferProgress(const std::string& name, std::uint64_t done,
                        std::uint64_t total) override;
  void transferEnded(const std::string& name) override;

 private:
  std::FILE* out_;
  bool enabled_;
  bool active_ = false;  // a transfer is under way
  bool drawn_ = false;   // the line is on the terminal
  std::uint64_t start_ms_ = 0;
  std::uint64_t drawn_ms_ = 0;
};

// The line's text: the file (shortened from the left with "..." so that the
// line fits in `width` columns), the bytes moved, of `total` when it is not
// 0, the rate over `seconds`, and the time left when the total is known.
// Example: "big.iso  12.5 MiB of 300.0 MiB  4.2 MiB/s  1:09 left".
std::string progressText(const std::string& name, std::uint64_t done, std::uint64_t total,
                         double seconds, std::size_t width);

}  // namespace qx::client
