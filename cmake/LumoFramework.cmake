# lumo_bundle_framework(<target> [ROOT_CERTIFICATES <file>] [INSTALL_DESTINATION <dir>])
#
# Places OrvaloSyncClient.framework in the main bundle of the program <target> after each link:
# <program's folder>/Resources/<program>/Frameworks/OrvaloSyncClient.framework, where the client
# looks for its root-certificate file, rootcert.pem. ROOT_CERTIFICATES names a PEM file of the
# program's own to use in its place; by default the framework's own file (the system's CA bundle
# as the library was installed with it). The program is linked again when that file changes, so
# the copy follows it.
#
# INSTALL_DESTINATION names the folder (under the install prefix, or absolute) that the program is
# installed to, install(TARGETS <target> DESTINATION <dir>) or RUNTIME DESTINATION <dir>:
# `cmake --install` then puts the framework, with the same root certificates, into the installed
# program's main bundle, <dir>/Resources/<program>/Frameworks/OrvaloSyncClient.framework. The
# program is installed by the application's own install() call; this installs only the framework.
#
# LUMO_FRAMEWORK_DIR names the framework folder; the package and the project set it. Where the
# Objective-C layer is not available (LumoObjectiveC.cmake), the call stops with the reason.

function(lumo_bundle_framework target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "ROOT_CERTIFICATES;INSTALL_DESTINATION" "")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "lumo_bundle_framework: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  get_property(unavailable GLOBAL PROPERTY LUMO_OBJC_UNAVAILABLE)
  get_property(available GLOBAL PROPERTY LUMO_OBJC_AVAILABLE)
  if(unavailable AND NOT available)
    message(FATAL_ERROR "lumo_bundle_framework(${target}): the framework belongs to lumo's Objective-C "
                        "layer, which is not available here: ${unavailable}")
  endif()
  if(NOT LUMO_FRAMEWORK_DIR OR NOT EXISTS "${LUMO_FRAMEWORK_DIR}/rootcert.pem")
    message(FATAL_ERROR "lumo_bundle_framework: no OrvaloSyncClient.framework with a rootcert.pem "
                        "(LUMO_FRAMEWORK_DIR is \"${LUMO_FRAMEWORK_DIR}\")")
  endif()
  set(certificates "${LUMO_FRAMEWORK_DIR}/rootcert.pem")
  if(arg_ROOT_CERTIFICATES)
    get_filename_component(certificates "${arg_ROOT_CERTIFICATES}" ABSOLUTE)
  endif()
  set(framework "Resources/$<TARGET_FILE_NAME:${target}>/Frameworks/OrvaloSyncClient.framework")
  set(bundled "$<TARGET_FILE_DIR:${target}>/${framework}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_directory "${LUMO_FRAMEWORK_DIR}" "${bundled}"
    COMMAND ${CMAKE_COMMAND} -E copy "${certificates}" "${bundled}/rootcert.pem"
    VERBATIM)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${certificates}")

  if(arg_INSTALL_DESTINATION)
    set(installed "${arg_INSTALL_DESTINATION}/${framework}")
    install(DIRECTORY "${LUMO_FRAMEWORK_DIR}/" DESTINATION "${installed}" PATTERN rootcert.pem EXCLUDE)
    install(FILES "${certificates}" DESTINATION "${installed}" RENAME rootcert.pem)
  endif()
endfunction()
