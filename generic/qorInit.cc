/*
 * qorInit.cc --
 *
 *	Interpreter start-up: the variables and commands every interpreter gets
 *	from the start-up modules, and Qor_Init, whose built-in script finds the
 *	script library and sources its init.qor.
 */

#include "qorEnc.h"
#include "qorBuiltins.h"
#include "qorStartup.h"

#include <mutex>
#include <string>

namespace {

// Prepares an interpreter in two stages: C++ code sets the start-up variables, then scripts locate
// and source the library. The search script reads env(QOR_LIBRARY) and qor_libPath, so
// QorInitStartupVars has to run before Qor_Init for those settings to count. The pre-init script
// is one pointer shared by the whole process and guarded by this mutex; Qor_Init evaluates it
// ahead of the search in whichever interpreter it is given.
std::mutex preInitMutex;
const char *preInitScript = nullptr;

/* Searches the candidate directories for init.qor and sources the first. */
const char initScript[] = R"QOR(if {[namespace which -command qorInit] eq ""} {
    proc qorInit {} {
	global qor_libPath qor_library env qorDefaultLibrary
	rename qorInit {}
	if {[info exists qor_library]} {
	    set scripts {{set qor_library}}
	} else {
	    set scripts {}
	    if {[info exists env(QOR_LIBRARY)] && [string length $env(QOR_LIBRARY)]} {
		lappend scripts {set env(QOR_LIBRARY)}
		lappend scripts {
		    if {![regexp {^qor(.*)$} [file tail $env(QOR_LIBRARY)] -> tail]} continue
		    if {$tail eq [info qorversion]} continue
		    file join [file dirname $env(QOR_LIBRARY)] qor[info qorversion]
		}
	    }
	    if {[info exists qorDefaultLibrary]} {
		lappend scripts {set qorDefaultLibrary}
	    } else {
		lappend scripts {::qor::pkgconfig get scriptdir,runtime}
	    }
	    lappend scripts {
		set parentDir [file dirname [file dirname [info nameofexecutable]]]
		set grandParentDir [file dirname $parentDir]
		file join $parentDir lib qor[info qorversion]
	    } {file join $grandParentDir lib qor[info qorversion]} \
		{file join $parentDir library} \
		{file join $grandParentDir library} \
		{file join $grandParentDir qor[info patchlevel] library} \
		{file join [file dirname $grandParentDir] qor[info patchlevel] library}
	    if {[info exists qor_libPath] && [catch {llength $qor_libPath} len] == 0} {
		for {set i 0} {$i < $len} {incr i} {
		    lappend scripts [list lindex $qor_libPath $i]
		}
	    }
	}
	set dirs {}
	set errors {}
	foreach script $scripts {
	    set qorLibDir [eval $script]
	    set qor_library $qorLibDir
	    lappend dirs $qorLibDir
	    set qorLibFile [file join $qorLibDir init.qor]
	    if {[file exists $qorLibFile]} {
		if {![catch {uplevel #0 [list source $qorLibFile]} msg opts]} {
		    unset -nocomplain qorDefaultLibrary
		    return
		}
		append errors "$qorLibFile: $msg\n"
		append errors [dict get $opts -errorinfo]\n
	    }
	}
	unset -nocomplain qorDefaultLibrary
	set msg "Can't find a usable init.qor in the following directories: \n"
	append msg "    $dirs\n\n"
	append msg "$errors\n\n"
	append msg "This probably means that Qor wasn't installed properly.\n"
	error $msg
    }
}
qorInit)QOR";

}  // namespace

// Stores the pointer, not a copy, so the text must outlive its installation and any Qor_Init still
// evaluating it. Null turns the pre-init step off. The previous pointer is returned so that a
// caller can put it back.
const char *
QorSetPreInitScript(const char *text)
{
    std::lock_guard<std::mutex> lock(preInitMutex);
    const char *old = preInitScript;
    preInitScript = text;
    return old;
}

/* Interpreter creation: platform variables, env, configuration, library path. */
void
QorInitStartupVars(Qor_Interp *interp)
{
    QorpSetVariables(interp);
    QorSetupEnv(interp);
    QorInitEmbeddedConfigurationInformation(interp);
    // Unless qor_library is already set, qorInit tries each element of this list as a directory,
    // after its fixed candidates.
    Qor_SetVar2Ex(interp, "qor_libPath", nullptr, QorGetLibraryPath(), QOR_VAR_GLOBAL);
}

extern "C" QOR_API int
Qor_Init(Qor_Interp *interp)
{
    const char *pre;
    {
	// The lock covers only the pointer read. Holding it during evaluation would deadlock if the
	// script led back here or to QorSetPreInitScript on the same thread, as std::mutex is not
	// recursive.
	std::lock_guard<std::mutex> lock(preInitMutex);
	pre = preInitScript;
    }
    if (pre != nullptr && Qor_EvalEx(interp, pre, -1, 0) != QOR_OK) {
	return QOR_ERROR;
    }
    // A qorInit command defined by the pre-init script replaces the built-in search, which is
    // defined only when none exists.
    return Qor_EvalEx(interp, initScript, -1, 0);
}
