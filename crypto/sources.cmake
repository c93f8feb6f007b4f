# The crypto layer's sources, shared by the kernel build and the host tests.
set(CRYPTO_SOURCES
  api.cpp algapi.cpp cryptomgr.cpp cipher.cpp shash.cpp hmac.cpp
  md5.cpp sha1_generic.cpp sha256_generic.cpp aes_generic.cpp crc32c_generic.cpp
  scatterwalk.cpp blkcipher.cpp ablkcipher.cpp proc.cpp
  ecb.cpp ctr.cpp des_generic.cpp arc4.cpp
  rng.cpp crypto_wq.cpp aead.cpp chainiv.cpp eseqiv.cpp seqiv.cpp
  cmac.cpp gf128mul.cpp ghash_generic.cpp ahash.cpp
  crypto_null.cpp gcm.cpp ccm.cpp pcompress.cpp deflate.cpp)
# The two that call the compression libraries, compiled with their headers.
set(CRYPTO_DEP_SOURCES zlib_ws.cpp lzo.cpp)
