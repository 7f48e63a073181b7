#pragma once

#include <filesystem>

#include "core/error.h"

namespace kavo::testsupport {

// A throw-away CA and a server certificate it signed for 127.0.0.1 (ca.pem,
// srv.pem, srv.key) and a self-signed one (self.pem, self.key), made with the
// openssl command in dir.
core::Status MakeTestCA(const std::filesystem::path& dir);

}  // namespace kavo::testsupport
