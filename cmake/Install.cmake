# What `cmake --install` puts where, and the Debian packages made from it.
#
# Two install components, one Debian package each:
#   zerkolin  the programs (the window, the command-line tool when it is
#             built), their man pages, the desktop entry and the icons
#   dev       the component for other programs: its static libraries, its
#             public headers under include/vacomm (#include <vacomm/VaComm.h>;
#             only include/ goes on the include path, so that names such as
#             threads.h do not hide the system's), the CMake package VaComm
#             (find_package(VaComm) gives VaComm::VaComm) and vacomm.pc
#
# The component is installed as static libraries. Its interface is C++
# classes with standard-library types and inline members and has no ABI
# promise between versions, so a shared library would tie every user to the
# exact build; linked in statically it costs a few hundred KiB and nothing at
# run time. The code is position-independent, so it can also go into a
# user's own shared library.

include(CMakePackageConfigHelpers)

set(VA_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VaComm)

# ---- the component ----
set_target_properties(vacomm PROPERTIES EXPORT_NAME VaComm POSITION_INDEPENDENT_CODE ON)
set_target_properties(vaplatform PROPERTIES EXPORT_NAME Platform OUTPUT_NAME vacomm-platform
                                            POSITION_INDEPENDENT_CODE ON)
target_compile_features(vacomm PUBLIC cxx_std_20)
target_compile_features(vaplatform PUBLIC cxx_std_20)

# The public face: every header of the component, and of the platform what
# those headers include (the run-time library, the component model, threads
# and the Win32 declarations). The rest of platform/ (the driver model, the
# devices, the kernel emulation) stays private.
file(GLOB VA_COMM_HEADERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/comm/*.h)
set(VA_PLATFORM_PUBLIC_HEADERS
  ${CMAKE_SOURCE_DIR}/platform/portable/rtl.h
  ${CMAKE_SOURCE_DIR}/platform/portable/vcl.h
  ${CMAKE_SOURCE_DIR}/platform/portable/threads.h
  ${CMAKE_SOURCE_DIR}/platform/${VA_PLATFORM_OS}/win32.h)

install(TARGETS vacomm vaplatform EXPORT VaCommTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES ${VA_COMM_HEADERS} ${VA_PLATFORM_PUBLIC_HEADERS}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vacomm COMPONENT dev)
install(EXPORT VaCommTargets NAMESPACE VaComm:: DESTINATION ${VA_CMAKE_PACKAGE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/VaCommConfig.cmake.in
  ${CMAKE_BINARY_DIR}/VaCommConfig.cmake INSTALL_DESTINATION ${VA_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/VaCommConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/VaCommConfig.cmake ${CMAKE_BINARY_DIR}/VaCommConfigVersion.cmake
  DESTINATION ${VA_CMAKE_PACKAGE_DIR} COMPONENT dev)

# vacomm.pc, written when installing so that it names the prefix installed to.
configure_file(${CMAKE_SOURCE_DIR}/cmake/WritePkgConfig.cmake.in ${CMAKE_BINARY_DIR}/WritePkgConfig.cmake @ONLY)
install(SCRIPT ${CMAKE_BINARY_DIR}/WritePkgConfig.cmake COMPONENT dev)
install(FILES ${CMAKE_BINARY_DIR}/vacomm.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# ---- the programs ----
foreach(program zerkolin zerkolin-cli)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT zerkolin)
  endif()
  if(EXISTS ${CMAKE_SOURCE_DIR}/docs/${program}.1)
    install(FILES ${CMAKE_SOURCE_DIR}/docs/${program}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT zerkolin)
  endif()
endforeach()
# bash completion of the tool's commands, options and port names.
if(TARGET zerkolin-cli AND UNIX)
  install(FILES ${CMAKE_SOURCE_DIR}/app/cli/completion/zerkolin-cli
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT zerkolin)
endif()

# The desktop entry and the icon in the icon theme's sizes (drawn at build
# time by app/CMakeLists.txt).
if(TARGET zerkolin AND UNIX AND NOT APPLE)
  install(FILES ${CMAKE_SOURCE_DIR}/app/zerkolin.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT zerkolin)
  if(TARGET zerkolin-icon-files)
    install(DIRECTORY ${VA_ICON_DIR} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons COMPONENT zerkolin)
  endif()
endif()

# ---- Debian packages: cpack -G DEB in the build directory ----
set(CPACK_PACKAGE_NAME zerkolin)
set(CPACK_PACKAGE_VENDOR "Tavrimo")
set(CPACK_PACKAGE_CONTACT "Tavrimo <info@tavrimo.test>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL zerkolin dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The programs without their debugging information (static libraries keep
# their symbols).
set(CPACK_STRIP_FILES ON)
# The programs' libraries (Qt 6, the C and C++ run-time) as dpkg-shlibdeps
# finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ZERKOLIN_PACKAGE_NAME zerkolin)
set(CPACK_DEBIAN_ZERKOLIN_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_ZERKOLIN_DESCRIPTION
  "serial (COM) port tester\nA desktop tool for testing a serial port by hand: open a port, send text or\nsingle bytes, raise or lower RTS, DTR, BREAK and XON, watch what comes back\nand every line event and line error.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvacomm-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libc6-dev, libstdc++-12-dev | libstdc++-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "cmake, pkg-config")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "serial port component TVaComm (static library and headers)\nThe serial-port component under Zerkolin for C++20 programs: the port object\nwith its settings, event thread and buffered writer, on Win32 serial\nsemantics. find_package(VaComm) gives the target VaComm::VaComm; pkg-config\nknows it as vacomm.")
include(CPack)
