#include "platform/module.h"

#include <dlfcn.h>

#include <utility>

namespace qx::platform {

Result<LoadedModule, std::string> LoadedModule::open(const std::string& path) {
  // RTLD_LOCAL: the module's libraries stay its own and resolve nothing of
  // the program's; RTLD_NOW: a module missing a symbol fails here, not
  // halfway through a connection.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::string(why != nullptr ? why : path + ": cannot be loaded");
  }
  return LoadedModule(handle);
}

LoadedModule::LoadedModule(LoadedModule&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

LoadedModule& LoadedModule::operator=(LoadedModule&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

LoadedModule::~LoadedModule() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

void* LoadedModule::symbol(const char* name) const {
  return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
}

}  // namespace qx::platform
