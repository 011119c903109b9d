/*
 * qorInt.h --
 *
 *	All internal headers at once, in dependency order, for code written
 *	before the headers were split by module. New code includes the module
 *	headers it uses (qorObjInt.h, qorInterp.h, qorVarInt.h, ...), so its
 *	include lines show what it depends on.
 */

#ifndef QOR_INT_H
#define QOR_INT_H

#include "qorBase.h"
#include "qorAlloc.h"
#include "qorObjInt.h"
#include "qorNum.h"
#include "qorInterp.h"
#include "qorResult.h"
#include "qorVarInt.h"
#include "qorNamesp.h"
#include "qorFrame.h"
#include "qorExec.h"
#include "qorMatch.h"
#include "qorStringCmd.h"
#include "qorHashInt.h"
#include "qorList.h"
#include "qorDict.h"
#include "qorParseInt.h"
#include "qorStr.h"
#include "qorEnc.h"
#include "qorThreadInt.h"
#include "qorNotifyInt.h"
#include "qorTimerInt.h"

#endif /* QOR_INT_H */
