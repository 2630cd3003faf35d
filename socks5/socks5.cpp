// SOCKS5 library.
