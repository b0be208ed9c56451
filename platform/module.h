#pragma once
// Code loaded while the program runs (a shared module): opened once by
// path, closed when its owner goes. What a module's functions return must
// not outlive it.

#include <string>

#include "platform/error.h"

namespace qx::platform {

class LoadedModule {
 public:
  // Loads the module at `path` (an absolute path: no library search). The
  // error is the loader's text, naming the file and what went wrong.
  static Result<LoadedModule, std::string> open(const std::string& path);

  LoadedModule(LoadedModule&& other) noexcept;
  LoadedModule& operator=(LoadedModule&& other) noexcept;
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;
  ~LoadedModule();

  // The address of the exported `name`, or nullptr.
  void* symbol(const char* name) const;

 private:
  explicit LoadedModule(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace qx::platform
