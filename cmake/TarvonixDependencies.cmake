# Every dependency comes from the system (scripts/setup installs the Debian packages).
find_package(Threads REQUIRED)
# CPU loops (image expressions, measures, processing) run in OpenMP parallel regions.
find_package(OpenMP REQUIRED)
find_package(Eigen3 3.4 REQUIRED NO_MODULE)
find_package(fmt REQUIRED)
find_package(Qt5 5.15 REQUIRED COMPONENTS Core Gui Widgets Test)
find_package(PkgConfig REQUIRED)
pkg_check_modules(Sodium REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(PugiXml REQUIRED IMPORTED_TARGET pugixml)
find_package(OpenGL REQUIRED COMPONENTS OpenGL EGL)
pkg_check_modules(NLopt REQUIRED IMPORTED_TARGET nlopt)
find_package(ZLIB REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS filesystem)
# The OpenCL 1.2 API through the ICD loader; kernels run on whatever platform the loader offers (PoCL in CI).
find_package(OpenCL REQUIRED)
set_property(TARGET OpenCL::OpenCL APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CL_TARGET_OPENCL_VERSION=120)
# Debian's nifti library: nifti2 reads and writes both NIfTI-1 and NIfTI-2. Its CMake package
# (NIFTIConfig.cmake) points the imported libraries at /usr/lib rather than the multiarch folder and
# fails, so the same target is defined here from the installed files.
if(NOT TARGET NIFTI::nifti2)
  find_path(NIFTI_INCLUDE_DIR nifti2_io.h PATH_SUFFIXES nifti REQUIRED)
  find_library(NIFTI_NIFTI2_LIBRARY nifti2 REQUIRED)
  find_library(NIFTI_ZNZ_LIBRARY znz REQUIRED)
  add_library(NIFTI::nifti2 UNKNOWN IMPORTED)
  set_target_properties(NIFTI::nifti2 PROPERTIES
    IMPORTED_LOCATION "${NIFTI_NIFTI2_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${NIFTI_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "${NIFTI_ZNZ_LIBRARY};ZLIB::ZLIB;m")
endif()

# Debian's OpenCV development package ships no CMake package for its core, imgproc and video modules alone,
# so the one target the motion analysis needs is defined here from the installed files.
if(NOT TARGET OpenCV::Video)
  find_path(OpenCV_INCLUDE_DIR opencv2/video/tracking.hpp PATH_SUFFIXES opencv4 REQUIRED)
  find_library(OpenCV_CORE_LIBRARY opencv_core REQUIRED)
  find_library(OpenCV_IMGPROC_LIBRARY opencv_imgproc REQUIRED)
  find_library(OpenCV_VIDEO_LIBRARY opencv_video REQUIRED)
  add_library(OpenCV::Video UNKNOWN IMPORTED)
  set_target_properties(OpenCV::Video PROPERTIES
    IMPORTED_LOCATION "${OpenCV_VIDEO_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${OpenCV_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "${OpenCV_IMGPROC_LIBRARY};${OpenCV_CORE_LIBRARY}")
endif()

if(TARVONIX_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TARVONIX_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
