# Installation and packages. Every path inside the installation is relative
# to it: the run paths ($ORIGIN), the pkg-config file (${pcfiledir}) and the
# CMake package, so that an installed tree works wherever it is moved, for any
# user, without the build's ONNX Runtime cache. Parts a build may have left
# out (the manual page, the models) are skipped, never a failure.

option(GLYPHWIPE_BUNDLE_ONNXRUNTIME "Install ONNX Runtime's library beside the library" ON)
set(GW_MODEL_INSTALL_DIR "${CMAKE_INSTALL_DATADIR}/orvantix-glyphwipe/models")
set(GW_CMAKE_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/orvantix-glyphwipe")

# The library finds ONNX Runtime beside itself; without the bundled copy, where
# the build found it.
if(GLYPHWIPE_BUNDLE_ONNXRUNTIME)
  set_property(TARGET orvantix-glyphwipe PROPERTY INSTALL_RPATH "$ORIGIN")
  # The file the library asks for by its soname: libonnxruntime.so.1, which
  # may be the file itself or a link to libonnxruntime.so.1.N.M.
  get_filename_component(_ort_file "${ORT_LIBRARY}" REALPATH)
  get_filename_component(_ort_name "${_ort_file}" NAME)
  if(_ort_name MATCHES "^(libonnxruntime\\.so\\.[0-9]+)")
    set(_ort_soname "${CMAKE_MATCH_1}")
  else()
    set(_ort_soname "${_ort_name}")
  endif()
  install(FILES "${_ort_file}" DESTINATION ${CMAKE_INSTALL_LIBDIR} RENAME "${_ort_soname}")
else()
  set_property(TARGET orvantix-glyphwipe PROPERTY INSTALL_RPATH "$ORIGIN;${ORT_LIBDIR}")
endif()

install(TARGETS orvantix-glyphwipe EXPORT orvantix-glyphwipe-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES models/ch_PP-OCRv4_det_infer.onnx models/lama_fp32.onnx DESTINATION ${GW_MODEL_INSTALL_DIR} OPTIONAL)

# pkg-config: every folder from the file's own place.
file(RELATIVE_PATH GW_PC_TO_PREFIX "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/$" "" GW_PC_TO_PREFIX "${GW_PC_TO_PREFIX}")
configure_file(orvantix-glyphwipe.pc.in orvantix-glyphwipe.pc @ONLY)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/orvantix-glyphwipe.pc" DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# CMake: find_package(orvantix-glyphwipe) gives orvantix-glyphwipe::orvantix-glyphwipe
# and orvantix-glyphwipe_MODEL_DIR.
include(CMakePackageConfigHelpers)
install(EXPORT orvantix-glyphwipe-targets NAMESPACE orvantix-glyphwipe:: DESTINATION ${GW_CMAKE_INSTALL_DIR})
configure_package_config_file(cmake/orvantix-glyphwipeConfig.cmake.in
  "${CMAKE_CURRENT_BINARY_DIR}/orvantix-glyphwipeConfig.cmake"
  INSTALL_DESTINATION ${GW_CMAKE_INSTALL_DIR} PATH_VARS GW_MODEL_INSTALL_DIR)
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/orvantix-glyphwipeConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/orvantix-glyphwipeConfig.cmake"
              "${CMAKE_CURRENT_BINARY_DIR}/orvantix-glyphwipeConfigVersion.cmake"
        DESTINATION ${GW_CMAKE_INSTALL_DIR})

# The Debian package (cpack -G DEB in the build folder): everything above, the
# tool, its manual page and the Python package, under /usr.
set(CPACK_PACKAGE_NAME orvantix-glyphwipe)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "removes burned-in text from images and videos")
set(CPACK_PACKAGE_DESCRIPTION "A shared library with a plain C API, the glyphwipe tool and a Python
binding that find burned-in text (subtitles, captions) in pictures and videos
and repaint it, with ONNX Runtime and FFmpeg.")
set(CPACK_PACKAGE_CONTACT "orvantix-glyphwipe developers <glyphwipe@orvantix.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed as into /usr (under the packager's folder): the install steps
# that depend on the prefix see the package's.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# Dependencies from the binaries' own needs (dpkg-shlibdeps); the bundled ONNX
# Runtime is the package's own. The Python package needs an interpreter.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_INSTALL_LIBDIR}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3 (>= 3.8)")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
