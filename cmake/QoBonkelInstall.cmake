# What `cmake --install` puts into a prefix: the plug-in, the host interface
# headers, the host kit (library and headers), bonkel with its man pages, the
# documents, the demo's analysis files, a CMake package and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QOBONKEL_INSTALL_PLUGIN_DIR ${CMAKE_INSTALL_LIBDIR}/qobonkel CACHE STRING
    "Where the plug-in goes, relative to the prefix")
set(QOBONKEL_INSTALL_HOST_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/QoBonkel)
set(QOBONKEL_INSTALL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QoBonkel)
set(QOBONKEL_INSTALL_MEDIA_DIR ${CMAKE_INSTALL_DATADIR}/QoBonkel/media)

# A path relative to the prefix as seen from another such path.
function(qobonkel_relative_path out from to)
  file(RELATIVE_PATH relative /qobonkel-prefix/${from} /qobonkel-prefix/${to})
  set(${out} ${relative} PARENT_SCOPE)
endfunction()

# The interface headers the plug-in is built against, as a target of their own.
add_library(qobonkel_plugin_headers INTERFACE)
target_include_directories(qobonkel_plugin_headers INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/SDK/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(qobonkel_plugin_headers PROPERTIES EXPORT_NAME plugin_headers)
add_library(QoBonkel::plugin_headers ALIAS qobonkel_plugin_headers)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/SDK/include/QO DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")

# The host kit: its include folders differ between the tree and a prefix.
set_property(TARGET qobonkel_host PROPERTY INTERFACE_INCLUDE_DIRECTORIES
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/SDK/include>
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/host>
  $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/host/generated>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
  $<INSTALL_INTERFACE:${QOBONKEL_INSTALL_HOST_INCLUDE_DIR}>)
set_target_properties(qobonkel_host PROPERTIES EXPORT_NAME host OUTPUT_NAME qobonkel_host)
add_library(QoBonkel::host ALIAS qobonkel_host)
# An installed bonkel finds the installed plug-in from its own folder.
qobonkel_relative_path(QOBONKEL_PLUGIN_FROM_BINDIR ${CMAKE_INSTALL_BINDIR}
                       ${QOBONKEL_INSTALL_PLUGIN_DIR}/libQoBonkel.so)
target_compile_definitions(qobonkel_host PRIVATE QOBONKEL_PLUGIN_FROM_BINDIR="${QOBONKEL_PLUGIN_FROM_BINDIR}")
file(GLOB QOBONKEL_HOST_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/host/*.h)
install(FILES ${QOBONKEL_HOST_HEADERS} ${PROJECT_BINARY_DIR}/host/generated/QoBonkelVersion.h
        DESTINATION ${QOBONKEL_INSTALL_HOST_INCLUDE_DIR})
install(TARGETS qobonkel_host qobonkel_plugin_headers EXPORT QoBonkelTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

if(TARGET QoBonkel)
  install(TARGETS QoBonkel LIBRARY DESTINATION ${QOBONKEL_INSTALL_PLUGIN_DIR})
endif()

# The documents keep the source tree's layout below the documentation
# folder (README.md, docs/, examples/), so their links and the examples'
# "$schema" hold there too. The sound-design guide's figures are drawn by the
# build; the installed guide points at its own copies of them.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
        FILES_MATCHING PATTERN "*.md" PATTERN "*.json" PATTERN "SOUND-DESIGN.md" EXCLUDE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/SOUND-DESIGN.md)
file(READ ${PROJECT_SOURCE_DIR}/docs/SOUND-DESIGN.md QOBONKEL_SOUND_DESIGN)
string(REPLACE "../build/sound-design/" "sound-design/" QOBONKEL_SOUND_DESIGN "${QOBONKEL_SOUND_DESIGN}")
file(WRITE ${PROJECT_BINARY_DIR}/package/docs/SOUND-DESIGN.md "${QOBONKEL_SOUND_DESIGN}")
install(FILES ${PROJECT_BINARY_DIR}/package/docs/SOUND-DESIGN.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
if(TARGET bonkel_sound_design_figures)
  install(DIRECTORY ${PROJECT_BINARY_DIR}/sound-design/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs/sound-design
          FILES_MATCHING PATTERN "*.png")
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        PATTERN "__pycache__" EXCLUDE)

if(TARGET bonkel)
  install(TARGETS bonkel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  qobonkel_relative_path(QOBONKEL_MEDIA_FROM_BINDIR ${CMAKE_INSTALL_BINDIR} ${QOBONKEL_INSTALL_MEDIA_DIR})
  target_compile_definitions(bonkel PRIVATE QOBONKEL_MEDIA_FROM_BINDIR="${QOBONKEL_MEDIA_FROM_BINDIR}")
  if(TARGET bonkel_demo_media)
    install(DIRECTORY ${PROJECT_BINARY_DIR}/demo/ DESTINATION ${QOBONKEL_INSTALL_MEDIA_DIR}
            FILES_MATCHING PATTERN "*.bonk")
  endif()

  # Man pages from the program's own --help, one for bonkel and one per
  # subcommand it lists, so they never drift from what the program accepts.
  find_program(QOBONKEL_HELP2MAN help2man)
  if(CMAKE_CROSSCOMPILING)
    message(STATUS "Cross build: no man pages")
  elseif(NOT QOBONKEL_HELP2MAN)
    message(STATUS "help2man not found: no man pages")
  else()
    set(man_dir ${PROJECT_BINARY_DIR}/man)
    file(GLOB QOBONKEL_MAN_EXAMPLES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/man/*.h2m)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man.stamp
      COMMAND ${CMAKE_COMMAND} -DBONKEL=$<TARGET_FILE:bonkel> -DHELP2MAN=${QOBONKEL_HELP2MAN}
              -DVERSION=${PROJECT_VERSION} -DOUTPUT_DIR=${man_dir} -DEXAMPLES_DIR=${PROJECT_SOURCE_DIR}/tools/man
              -P ${PROJECT_SOURCE_DIR}/cmake/QoBonkelManPages.cmake
      COMMAND ${CMAKE_COMMAND} -E touch ${PROJECT_BINARY_DIR}/man.stamp
      DEPENDS bonkel ${PROJECT_SOURCE_DIR}/cmake/QoBonkelManPages.cmake ${QOBONKEL_MAN_EXAMPLES}
      COMMENT "Man pages of bonkel and its subcommands"
      VERBATIM)
    add_custom_target(bonkel_man_pages ALL DEPENDS ${PROJECT_BINARY_DIR}/man.stamp)
    install(DIRECTORY ${man_dir}/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 FILES_MATCHING PATTERN "*.1")
  endif()
endif()

# The CMake package: targets, version, and where the plug-in and the demo's
# analysis files lie in the prefix.
install(EXPORT QoBonkelTargets NAMESPACE QoBonkel:: DESTINATION ${QOBONKEL_INSTALL_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QoBonkelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/QoBonkelConfig.cmake
  INSTALL_DESTINATION ${QOBONKEL_INSTALL_CMAKE_DIR}
  PATH_VARS QOBONKEL_INSTALL_PLUGIN_DIR QOBONKEL_INSTALL_MEDIA_DIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/QoBonkelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/QoBonkelConfig.cmake
              ${PROJECT_BINARY_DIR}/package/QoBonkelConfigVersion.cmake
        DESTINATION ${QOBONKEL_INSTALL_CMAKE_DIR})

# pkg-config: relocatable, the prefix taken from where the .pc file lies.
qobonkel_relative_path(QOBONKEL_PC_TO_PREFIX ${CMAKE_INSTALL_LIBDIR}/pkgconfig .)
string(REGEX REPLACE "/$" "" QOBONKEL_PC_TO_PREFIX "${QOBONKEL_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/qobonkel.pc.in ${PROJECT_BINARY_DIR}/package/qobonkel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/qobonkel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
