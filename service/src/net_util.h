#pragma once

#include <string>

// Binds a listening TCP socket to host:port (port 0 = any free one); returns the socket or -1.
int listenOn(const std::string &host, int port, int *boundPort = nullptr);
// The port to use on host: `preferred` if it can be bound now, else a free one (0 on failure).
int usablePort(const std::string &host, int preferred);
