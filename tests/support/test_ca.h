#pragma once

#include <filesystem>

#include "core/error.h"

namespace kavo::testsupport {

// A throw-away CA and a server certificate it signed for 127.0.0.1, made
// with the openssl command in dir: ca.pem, srv.pem and srv.key.
core::Status MakeTestCA(const std::filesystem::path& dir);

}  // namespace kavo::testsupport
