/* Sizes of the counter-block layout used by IPsec's counter modes. */
#pragma once

#define CTR_RFC3686_NONCE_SIZE 4
#define CTR_RFC3686_IV_SIZE 8
#define CTR_RFC3686_BLOCK_SIZE 16
