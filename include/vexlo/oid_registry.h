/* The registry of known ASN.1 object identifiers: DER-encoded identifiers
 * to small numbers in one binary search, and back to dotted text. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

enum OID {
    OID_id_dsa_with_sha1,
    OID_id_dsa,
    OID_id_ecdsa_with_sha1,
    OID_id_ecPublicKey,
    OID_rsaEncryption,
    OID_md2WithRSAEncryption,
    OID_md3WithRSAEncryption,
    OID_md4WithRSAEncryption,
    OID_sha1WithRSAEncryption,
    OID_sha256WithRSAEncryption,
    OID_sha384WithRSAEncryption,
    OID_sha512WithRSAEncryption,
    OID_sha224WithRSAEncryption,
    OID_data,
    OID_signed_data,
    OID_email_address,
    OID_contentType,
    OID_messageDigest,
    OID_signingTime,
    OID_smimeCapabilites,
    OID_smimeAuthenticatedAttrs,
    OID_md2,
    OID_md4,
    OID_md5,
    OID_msIndirectData,
    OID_msPeImageDataObjId,
    OID_msIndividualSPKeyPurpose,
    OID_msOutlookExpress,
    OID_authorityInfoAccess,
    OID_sha1,
    OID_sha256,
    OID_commonName,
    OID_surname,
    OID_countryName,
    OID_locality,
    OID_stateOrProvinceName,
    OID_organizationName,
    OID_organizationUnitName,
    OID_title,
    OID_description,
    OID_name,
    OID_givenName,
    OID_initials,
    OID_generationalQualifier,
    OID_subjectKeyIdentifier,
    OID_keyUsage,
    OID_subjectAltName,
    OID_issuerAltName,
    OID_basicConstraints,
    OID_crlDistributionPoints,
    OID_certPolicies,
    OID_authorityKeyIdentifier,
    OID_extKeyUsage,
    OID__NR
};

__BEGIN_C
enum OID look_up_OID(const void *data, size_t datasize);
int sprint_oid(const void *data, size_t datasize, char *buffer, size_t bufsize);
int sprint_OID(enum OID oid, char *buffer, size_t bufsize);
__END_C
