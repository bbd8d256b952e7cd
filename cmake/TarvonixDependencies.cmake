# Every dependency comes from the system (scripts/setup installs the Debian packages).
find_package(Threads REQUIRED)
find_package(Eigen3 3.4 REQUIRED NO_MODULE)
find_package(fmt REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(Sodium REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(PugiXml REQUIRED IMPORTED_TARGET pugixml)

if(TARVONIX_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TARVONIX_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
