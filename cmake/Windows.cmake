# What a Windows build needs beyond the common setup. The libraries come from
# the vcpkg manifest (vcpkg.json) through its CMake toolchain file.

# Older Qt releases on Windows' native TLS backend add every system root to a
# custom root set; 6.5.2 and later keep the relay's trust to its own CA.
if(Qt6_VERSION VERSION_LESS 6.5.2)
  message(FATAL_ERROR "Windows builds need Qt 6.5.2 or later (found ${Qt6_VERSION}).")
endif()

# windows.h would otherwise define min and max as macros under MSVC, which
# break std::numeric_limits<T>::max() and std::min in every file after it.
add_compile_definitions(NOMINMAX)

# libsodium's vcpkg port exports this config; the rest of the build links the
# same target name as on Linux, where pkg-config provides it.
find_package(unofficial-sodium CONFIG REQUIRED)
add_library(PkgConfig::SODIUM INTERFACE IMPORTED)
target_link_libraries(PkgConfig::SODIUM INTERFACE unofficial-sodium::sodium)

# The tests drive POSIX shells, signals and /proc; Windows builds the product only.
if(ORVEXPROXY_BUILD_TESTS)
  message(STATUS "Tests are built on Linux only; ORVEXPROXY_BUILD_TESTS is ignored on Windows.")
endif()
