# What `cmake --install <build> --prefix <dir>` puts under <dir> with LUMO_INSTALL on: the libraries,
# the public headers (the core's from Interface/ under include/lumo/, the Objective-C layer's under
# include/OrvaloSyncClient/; never one of Source/), the framework folder with its root certificates,
# and the CMake package lumo that find_package(lumo CONFIG) reads. The core's targets are one export
# set (lumoTargets.cmake), the Objective-C layer's another (lumoOrvaloSyncClientTargets.cmake): a
# program of C++ alone reads only the first and needs none of the Objective-C layer's dependencies.

# The same names for a project that adds this one with add_subdirectory.
include(LumoObjectiveC)
include(LumoFramework)
add_library(lumo::lumo ALIAS lumo)
if(TARGET OrvaloSyncClient)
  add_library(lumo::OrvaloSyncClient ALIAS OrvaloSyncClient)
  lumo_objc_available()
else()
  lumo_objc_unavailable("${LUMO_OBJC_LEFT_OUT}")
endif()

if(NOT LUMO_INSTALL)
  return()
endif()

set(LUMO_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/lumo)
set(LUMO_FRAMEWORK_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/OrvaloSyncClient.framework)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/Interface/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lumo
  FILES_MATCHING PATTERN "*.h")
install(TARGETS lumo EXPORT lumoTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT lumoTargets NAMESPACE lumo:: DESTINATION ${LUMO_CMAKE_INSTALL_DIR})

if(LUMO_HAS_OBJC)
  install(FILES ${LUMO_OBJC_INTERFACE_HEADERS} DESTINATION ${LUMO_OBJC_INSTALL_INCLUDEDIR})
  install(FILES ${LUMO_OBJC_SHIM_HEADERS} DESTINATION ${LUMO_OBJC_INSTALL_INCLUDEDIR}/objc)
  install(TARGETS lumo_platform lumo_platform_standins lumo_objc_flags OrvaloSyncClient
    EXPORT lumoOrvaloSyncClientTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(EXPORT lumoOrvaloSyncClientTargets NAMESPACE lumo:: DESTINATION ${LUMO_CMAKE_INSTALL_DIR})
  install(DIRECTORY ${LUMO_FRAMEWORK_DIR} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/FindGNUstepBase.cmake DESTINATION ${LUMO_CMAKE_INSTALL_DIR})
endif()

include(CMakePackageConfigHelpers)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/lumoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/lumoConfig.cmake
  INSTALL_DESTINATION ${LUMO_CMAKE_INSTALL_DIR}
  PATH_VARS LUMO_FRAMEWORK_INSTALL_DIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/lumoConfigVersion.cmake COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/lumoConfig.cmake ${PROJECT_BINARY_DIR}/lumoConfigVersion.cmake
  ${PROJECT_SOURCE_DIR}/cmake/LumoObjectiveC.cmake ${PROJECT_SOURCE_DIR}/cmake/LumoFramework.cmake
  DESTINATION ${LUMO_CMAKE_INSTALL_DIR})
