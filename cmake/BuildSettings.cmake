# Fixed settings compiled into the product. Every relay endpoint derives from
# the one relay host, so moving the relay means changing one value.
set(ORVEXPROXY_RELAY_HOST "relay.orvexproxy.com" CACHE STRING "DNS name of the relay service")
set(ORVEXPROXY_IP_INFO_BASE_URL "http://ip-api.com" CACHE STRING "IP information service base address (plain HTTP)")
set(ORVEXPROXY_ADDRESS_ECHO_URL "https://api.ipify.org" CACHE STRING "Public address echo service (HTTPS)")
set(ORVEXPROXY_LEGAL_SITE_HOST "orvexproxy.com" CACHE STRING "Host of the legal pages")
set(ORVEXPROXY_RELAY_CA_FILE "${CMAKE_SOURCE_DIR}/src/assets/ca.pem" CACHE FILEPATH "Relay CA certificate bundled as assets/ca.pem")
set(ORVEXPROXY_UPDATE_PUBLIC_KEY "LU3KoO14bMxgc7tuUyCCE0gFrFDhCQZJeZfEg2e7/wk=" CACHE STRING "Ed25519 public key (Base64) that signs installers")
set(ORVEXPROXY_MACHINE_HASH_PREFIX "orvexproxy-machine:" CACHE STRING "Prefix of the hashed machine identity (19 ASCII characters ending with a colon)")
set(ORVEXPROXY_PRODUCT_VERSION "1.8.6+62" CACHE STRING "Product version of the executable")

# Roots the exit check trusts besides the platform's (development builds whose
# address echo service has a certificate of their own); empty in releases.
set(ORVEXPROXY_EXTRA_TRUSTED_ROOTS_FILE "" CACHE FILEPATH "PEM file of extra trusted roots for the exit check")

# Development builds also look for the companions in ORVEXPROXY_BIN_DIR and in
# bin/, and for ca.pem in certs/, above the working folder. A release looks
# beside its executable only, where the installer puts them: a planted bin/ or
# certs/ folder, or a stray variable, must not choose what it runs or trusts.
set(ORVEXPROXY_DEVELOPMENT_SEARCH_PATHS OFF CACHE BOOL "Let the app find its companions and ca.pem outside its own folder")
if(ORVEXPROXY_DEVELOPMENT_SEARCH_PATHS)
  set(ORVEXPROXY_DEVELOPMENT_SEARCH_PATHS_VALUE true)
else()
  set(ORVEXPROXY_DEVELOPMENT_SEARCH_PATHS_VALUE false)
  if(ORVEXPROXY_BUILD_TESTS)
    message(FATAL_ERROR "the tests need ORVEXPROXY_DEVELOPMENT_SEARCH_PATHS=ON (the dev and asan presets set it)")
  endif()
endif()

# Builds against the local relay network (preset "devnet") take the relay CA,
# the update-signing public key and the extra root from the keys that
# devnet/make-keys generates under build/; no key is in the repository.
set(ORVEXPROXY_DEVNET_KEYS_DIR "" CACHE PATH "Keys of the local relay network (preset devnet)")
if(ORVEXPROXY_DEVNET_KEYS_DIR)
  foreach(_devnet_file ca.pem update-signing.pub.b64)
    if(NOT EXISTS "${ORVEXPROXY_DEVNET_KEYS_DIR}/${_devnet_file}")
      message(FATAL_ERROR "${ORVEXPROXY_DEVNET_KEYS_DIR}/${_devnet_file} is missing: run scripts/devnet --keys-only")
    endif()
  endforeach()
  file(READ "${ORVEXPROXY_DEVNET_KEYS_DIR}/update-signing.pub.b64" _devnet_public_key)
  string(STRIP "${_devnet_public_key}" _devnet_public_key)
  set(ORVEXPROXY_RELAY_CA_FILE "${ORVEXPROXY_DEVNET_KEYS_DIR}/ca.pem" CACHE FILEPATH "Relay CA certificate bundled as assets/ca.pem" FORCE)
  set(ORVEXPROXY_UPDATE_PUBLIC_KEY "${_devnet_public_key}" CACHE STRING "Ed25519 public key (Base64) that signs installers" FORCE)
  set(ORVEXPROXY_EXTRA_TRUSTED_ROOTS_FILE "${ORVEXPROXY_DEVNET_KEYS_DIR}/ca.pem" CACHE FILEPATH "PEM file of extra trusted roots for the exit check" FORCE)
endif()
if(ORVEXPROXY_EXTRA_TRUSTED_ROOTS_FILE)
  set(ORVEXPROXY_HAS_EXTRA_TRUSTED_ROOTS true)
else()
  set(ORVEXPROXY_HAS_EXTRA_TRUSTED_ROOTS false)
endif()

string(LENGTH "${ORVEXPROXY_MACHINE_HASH_PREFIX}" _prefix_length)
if(NOT _prefix_length EQUAL 19 OR NOT ORVEXPROXY_MACHINE_HASH_PREFIX MATCHES ":$")
  message(FATAL_ERROR "ORVEXPROXY_MACHINE_HASH_PREFIX must be 19 characters ending with ':'")
endif()
string(LENGTH "${ORVEXPROXY_UPDATE_PUBLIC_KEY}" _key_length)
if(NOT _key_length EQUAL 44)
  message(FATAL_ERROR "ORVEXPROXY_UPDATE_PUBLIC_KEY must be 44 Base64 characters")
endif()
