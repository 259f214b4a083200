# What `cmake --install` puts where, and the packages CPack makes of it.
#
# The program finds the outside components' libraries beside itself, and the stand-in
# agent manager's tool registers the library beside it, so the programs and the
# stand-ins stay together in one folder: on Windows the program folder (bin), elsewhere
# the package's private library folder, with links to the programs in bin.
include(GNUInstallDirs)

set(ZEP_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/zeptngagent)
if(WIN32)
  set(ZEP_INSTALL_PROGRAMDIR ${CMAKE_INSTALL_BINDIR})
else()
  set(ZEP_INSTALL_PROGRAMDIR ${CMAKE_INSTALL_LIBDIR}/zeptngagent)
endif()

set(zep_programs zeptngagent)
foreach(target wvrepo agentmgr-register)
  if(TARGET ${target})
    list(APPEND zep_programs ${target})
  endif()
endforeach()
set(zep_libraries)
foreach(target CAWVAPI AgentMgr)
  if(TARGET ${target})
    list(APPEND zep_libraries ${target})
  endif()
endforeach()

if(WIN32)
  # The DLLs alone: nothing links against them, so their import libraries stay behind.
  foreach(target ${zep_programs} ${zep_libraries})
    install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION ${ZEP_INSTALL_PROGRAMDIR})
  endforeach()
else()
  # The tool that links the agent manager's library finds it beside itself.
  if(TARGET agentmgr-register)
    set_target_properties(agentmgr-register PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
  install(TARGETS ${zep_programs} RUNTIME DESTINATION ${ZEP_INSTALL_PROGRAMDIR})
  install(TARGETS ${zep_libraries} LIBRARY DESTINATION ${ZEP_INSTALL_PROGRAMDIR}
          NAMELINK_SKIP)
  # Links on the search path; the programs resolve their own folder through the link.
  file(RELATIVE_PATH zep_link_target /${CMAKE_INSTALL_BINDIR} /${ZEP_INSTALL_PROGRAMDIR})
  foreach(target ${zep_programs})
    install(CODE "
      set(bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
      file(MAKE_DIRECTORY \"\${bin}\")
      message(STATUS \"Installing link: \${bin}/$<TARGET_FILE_NAME:${target}>\")
      file(CREATE_LINK \"${zep_link_target}/$<TARGET_FILE_NAME:${target}>\"
                       \"\${bin}/$<TARGET_FILE_NAME:${target}>\" SYMBOLIC)")
  endforeach()
endif()

install(FILES README.md DESTINATION ${ZEP_INSTALL_DOCDIR})
install(FILES host/README.md DESTINATION ${ZEP_INSTALL_DOCDIR} RENAME zeptngagent.md)
install(FILES standins/worldview/FORMAT.md DESTINATION ${ZEP_INSTALL_DOCDIR}
        RENAME embedded-repository.md)
install(FILES standins/agentmgr/FORMAT.md DESTINATION ${ZEP_INSTALL_DOCDIR}
        RENAME agent-manager.md)

# The Windows installer (NSIS) of the Windows build, from a staged installation.
if(WIN32)
  find_program(ZEP_MAKENSIS makensis)
  if(ZEP_MAKENSIS)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
      set(zep_nsis_target amd64-unicode)
    else()
      set(zep_nsis_target x86-unicode)
    endif()
    set(zep_stage ${PROJECT_BINARY_DIR}/installer/stage)
    set(ZEP_WINDOWS_INSTALLER ${PROJECT_BINARY_DIR}/installer/ZEPTNGAgent-${PROJECT_VERSION}-setup.exe)
    set(zep_nsi ${PROJECT_SOURCE_DIR}/host/win32/installer.nsi)
    set(zep_staged_files)
    foreach(target ${zep_programs} ${zep_libraries})
      list(APPEND zep_staged_files $<TARGET_FILE:${target}>)
    endforeach()
    add_custom_command(
      OUTPUT ${ZEP_WINDOWS_INSTALLER}
      COMMAND ${CMAKE_COMMAND} -E rm -rf ${zep_stage}
      COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --prefix ${zep_stage}
      COMMAND ${ZEP_MAKENSIS} -V2 -DTARGET=${zep_nsis_target} -DVERSION=${PROJECT_VERSION}
              -DSTAGE=${zep_stage} -DOUTFILE=${ZEP_WINDOWS_INSTALLER} ${zep_nsi}
      DEPENDS ${zep_nsi} ${zep_staged_files} README.md host/README.md
              standins/worldview/FORMAT.md standins/agentmgr/FORMAT.md
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      COMMENT "Windows installer ${ZEP_WINDOWS_INSTALLER}")
    add_custom_target(windows_installer ALL DEPENDS ${ZEP_WINDOWS_INSTALLER})
  else()
    message(STATUS "Windows installer left out: no makensis")
  endif()
endif()

# CPack: a Debian package of the Linux build.
set(CPACK_PACKAGE_NAME zeptngagent)
set(CPACK_PACKAGE_VENDOR "Tavix")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "Tavix <support@tavix.invalid>")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The ZEPTNGAgent service with the stand-ins for the repository client library
 and the agent manager (the embedded repository, wvrepo, agentmgr-register).")
# Written out rather than found by dpkg-shlibdeps, which would need dpkg-dev.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
include(CPack)
