/*
 * qortestcmds.h --
 *
 *	The t:: helper commands of script tests:
 *
 *	    t::words ?arg ...?	its arguments as a list
 *	    t::cat ?arg ...?	its arguments concatenated
 *	    t::code code ?result?	returns the completion code with a result
 *	    t::fail message ?errorCode?	fails with the message and code
 *	    t::eval script	evaluates the script value (recursive entry)
 *	    t::nre-eval script	the same through the NRE entry points
 *	    t::nre-evalv word ...	evaluates the words through the NRE entry
 *	    t::list ?arg ...?	a pure list value (no string form)
 *	    t::set name ?value?	reads or writes a global variable
 *	    t::count	how many commands the interpreter dispatched
 */

#ifndef QOR_TESTCMDS_H
#define QOR_TESTCMDS_H

#include "qor.h"

/* Creates the t:: commands in the interpreter. */
void	QorTestCreateHelpers(Qor_Interp *interp);

#endif /* QOR_TESTCMDS_H */
