# What `cmake --install <build> --prefix <dir>` puts under <dir>: the libraries, the public headers
# (Interface/ and the Objective-C layer's; never one of Source/), the framework folder with its root
# certificates, and the CMake package lumo that find_package(lumo CONFIG) reads.

# The same names for a project that adds this one with add_subdirectory.
add_library(lumo::lumo ALIAS lumo)
if(TARGET OrvaloSyncClient)
  add_library(lumo::OrvaloSyncClient ALIAS OrvaloSyncClient)
  include(LumoFramework)
endif()

install(DIRECTORY ${PROJECT_SOURCE_DIR}/Interface/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(TARGETS lumo EXPORT lumoTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

set(LUMO_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/lumo)
set(LUMO_FRAMEWORK_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/OrvaloSyncClient.framework)
install(EXPORT lumoTargets NAMESPACE lumo:: DESTINATION ${LUMO_CMAKE_INSTALL_DIR})

include(CMakePackageConfigHelpers)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/lumoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/lumoConfig.cmake
  INSTALL_DESTINATION ${LUMO_CMAKE_INSTALL_DIR}
  PATH_VARS LUMO_FRAMEWORK_INSTALL_DIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/lumoConfigVersion.cmake COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/lumoConfig.cmake ${PROJECT_BINARY_DIR}/lumoConfigVersion.cmake
  DESTINATION ${LUMO_CMAKE_INSTALL_DIR})
if(LUMO_HAS_OBJC)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/FindGNUstepBase.cmake ${PROJECT_SOURCE_DIR}/cmake/LumoFramework.cmake
    DESTINATION ${LUMO_CMAKE_INSTALL_DIR})
endif()
