# The crypto layer's sources, shared by the kernel build and the host tests.
set(CRYPTO_SOURCES
  api.cpp algapi.cpp cryptomgr.cpp cipher.cpp shash.cpp init.cpp hmac.cpp
  md5.cpp sha1_generic.cpp sha256_generic.cpp aes_generic.cpp crc32c_generic.cpp)
