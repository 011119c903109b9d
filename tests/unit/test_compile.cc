// The bytecode compiler and engine from the inside: the instruction table,
// jump widening and loop-range fixups, the command-location map, literal
// sharing, the validity of cached units, and the operator semantics that
// constant folding and the operator commands share with the engine.

#include "qorCompile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Str(Qor_Obj *objPtr) {
    int length;
    const char *bytes = Qor_GetStringFromObj(objPtr, &length);
    return std::string(bytes, (size_t) length);
}

// Works out operand widths apart from the instruction table, so that the table's numBytes has
// something to be checked against. Kinds not listed count as four bytes.
int OperandSize(QorOperandKind k) {
    switch (k) {
    case OPK_NONE: return 0;
    case OPK_INT1: case OPK_UINT1: case OPK_LVT1: return 1;
    default: return 4;
    }
}

// A command without a compiler: its words stay literals in compiled code.
int PlainCmd(ClientData, Qor_Interp *, int, Qor_Obj *const[]) {
    return QOR_OK;
}

// Gives every test a fresh interpreter. Values returned by Compiled() carry a reference that the
// test must drop before TearDown deletes the interpreter.
struct CompileTest : ::testing::Test {
    Qor_Interp *interp = nullptr;
    void SetUp() override { interp = Qor_CreateInterp(); }
    void TearDown() override { Qor_DeleteInterp(interp); }

    Interp *iPtr() { return AsInterp(interp); }

    // A value holding the script, compiled; the caller owns the reference.
    Qor_Obj *Compiled(const std::string &script) {
	Qor_Obj *objPtr = Qor_NewStringObj(script.data(), (int) script.size());
	Qor_IncrRefCount(objPtr);
	EXPECT_NE(QorCompileObj(interp, objPtr, nullptr, 0), nullptr);
	return objPtr;
    }
    // The unit belongs to the value's cached form, so the pointer is borrowed: it may die when
    // objPtr is released or compiled again.
    static ByteCode *Code(Qor_Obj *objPtr) {
	return QorByteCodeGet(objPtr, &qorByteCodeType);
    }
    std::string Eval(const std::string &script, int *codePtr = nullptr) {
	Qor_Obj *objPtr = Qor_NewStringObj(script.data(), (int) script.size());
	Qor_IncrRefCount(objPtr);
	int code = Qor_EvalObjEx(interp, objPtr, 0);
	// The script can be released before the result is read, because the interpreter holds the
	// result separately.
	Qor_DecrRefCount(objPtr);
	if (codePtr != nullptr) {
	    *codePtr = code;
	}
	return Str(Qor_GetObjResult(interp));
    }
};

TEST(InstructionTable, OneRowPerOpcodeWithConsistentLengths) {
    const InstructionDesc *table = QorGetInstructionTable();
    int n = 0;
    // The table ends at a row with a null name, so n finishes as the number of real rows.
    for (; table[n].name != nullptr; n++) {
	// Starts at one for the opcode byte. For startCommand two four-byte operands follow, giving 1
	// + 4 + 4 = 9.
	int bytes = 1;
	for (int k = 0; k < table[n].numOperands; k++) {
	    bytes += OperandSize(table[n].opTypes[k]);
	}
	EXPECT_EQ(bytes, table[n].numBytes) << table[n].name;
	for (int k = table[n].numOperands; k < 2; k++) {
	    EXPECT_EQ(table[n].opTypes[k], OPK_NONE) << table[n].name;
	}
    }
    // The engine's tables are indexed by opcode, so a missing or surplus row would give later
    // opcodes the wrong description.
    EXPECT_EQ(n, QOR_LAST_INST_OPCODE + 1);
    struct { int op; const char *name; int bytes; int effect; } rows[] = {
	{INST_DONE, "done", 1, -1},
	{INST_INVOKE_STK4, "invokeStk4", 5, QOR_STK_VAR},
	{INST_INCR_SCALAR1_IMM, "incrScalar1Imm", 3, 1},
	{INST_START_COMMAND, "startCommand", 9, 0},
	{INST_RETURN_CODE_BRANCH, "returnCodeBranch", 1, -1},
	{INST_EXPAND_DROP, "expandDrop", 1, 0},
    };
    for (const auto &r : rows) {
	EXPECT_STREQ(table[r.op].name, r.name);
	EXPECT_EQ(table[r.op].numBytes, r.bytes) << r.name;
	EXPECT_EQ(table[r.op].stackEffect, r.effect) << r.name;
    }
}

TEST_F(CompileTest, InstNameValues) {
    ObjRef known(QorNewInstNameObj(INST_PUSH1));
    // An opcode beyond the table still gets a printable name built from its number.
    ObjRef unknown(QorNewInstNameObj(200));
    EXPECT_EQ(Str(known.get()), "push1");
    EXPECT_EQ(Str(unknown.get()), "inst_200");
}

TEST_F(CompileTest, ForwardJumpWidensAndMovesLaterData) {
    static CompileEnv env;
    const char *src = "x";
    QorInitCompileEnv(interp, &env, src, 1, nullptr, 0);
    JumpFixup fix;
    // The short form takes two bytes, so the range opened next starts at offset 2. With 126
    // one-byte nops after it, the code ends at 128.
    QorEmitForwardJump(&env, QOR_FALSE_JUMP, &fix);
    int range = QorCreateExceptRange(LOOP_RANGE, &env);
    QorExceptionRangeStarts(&env, range);
    for (int i = 0; i < 126; i++) {
	QorEmitOpcode(INST_NOP, &env);
    }
    QorExceptionRangeEnds(&env, range);
    QorExceptionRangeTarget(&env, range, QOR_BREAK_TARGET);
    int before = QorCurrentOffset(&env);
    ASSERT_EQ(before, 128);
    // Distance 128: one past what the one-byte form holds.
    EXPECT_EQ(QorFixupForwardJump(&env, &fix, 128, 127), 1);
    EXPECT_EQ(QorCurrentOffset(&env), before + 3);
    EXPECT_EQ(env.codeStart[0], INST_JUMP_FALSE4);
    // The distance is counted from the jump's own opcode at offset 0, so it grows together with
    // the instruction: 128 + 3 = 131.
    EXPECT_EQ(QorGetInt4AtPtr(env.codeStart + 1), 131);
    // The range start moves from 2 to 5 and its break target from 128 to 131. Any offset recorded
    // before the widening, such as one kept in a local variable, would now be stale.
    EXPECT_EQ(env.exceptArrayPtr[range].codeOffset, 5);
    EXPECT_EQ(env.exceptArrayPtr[range].breakOffset, 131);
    EXPECT_EQ(env.codeStart[5], INST_NOP);
    QorFreeCompileEnv(&env);
}

TEST_F(CompileTest, ShortForwardJumpStaysShort) {
    static CompileEnv env;
    QorInitCompileEnv(interp, &env, "x", 1, nullptr, 0);
    JumpFixup fix;
    QorEmitForwardJump(&env, QOR_UNCONDITIONAL_JUMP, &fix);
    // Two bytes of jump and 125 nops put the target at distance 127, the largest value a signed
    // byte holds.
    for (int i = 0; i < 125; i++) {
	QorEmitOpcode(INST_NOP, &env);
    }
    EXPECT_EQ(QorFixupForwardJumpToHere(&env, &fix), 0);
    EXPECT_EQ(env.codeStart[0], INST_JUMP1);
    EXPECT_EQ(QorGetInt1AtPtr(env.codeStart + 1), 127);
    QorFreeCompileEnv(&env);
}

TEST_F(CompileTest, LoopRangeFixups) {
    static CompileEnv env;
    QorInitCompileEnv(interp, &env, "x", 1, nullptr, 0);
    int range = QorCreateExceptRange(LOOP_RANGE, &env);
    QorExceptionRangeStarts(&env, range);
    ExceptionAux *auxPtr = nullptr;
    ASSERT_NE(QorGetInnermostExceptionRange(&env, QOR_BREAK, &auxPtr), nullptr);
    // Each fixup emits a five-byte placeholder jump, break at offset 0 and continue at 5, whose
    // target is filled in by the finalize call. The range therefore ends at 10, which becomes the
    // break target.
    QorAddLoopBreakFixup(&env, auxPtr);
    QorAddLoopContinueFixup(&env, auxPtr);
    QorExceptionRangeEnds(&env, range);
    QorExceptionRangeTarget(&env, range, QOR_BREAK_TARGET);
    QorEmitOpcode(INST_NOP, &env);
    // No continue target: the placeholder becomes continue and four nops.
    QorFinalizeLoopExceptionRange(&env, range);
    EXPECT_EQ(env.codeStart[0], INST_JUMP4);
    EXPECT_EQ(QorGetInt4AtPtr(env.codeStart + 1), 10);
    const unsigned char expected[] = {INST_CONTINUE, INST_NOP, INST_NOP, INST_NOP, INST_NOP};
    EXPECT_EQ(std::memcmp(env.codeStart + 5, expected, 5), 0);
    // A catch range never takes loop fixups (fatal); ranges nest innermost first.
    int inner = QorCreateExceptRange(CATCH_RANGE, &env);
    QorExceptionRangeStarts(&env, inner);
    // Passing null instead of an aux pointer is allowed when only the range itself is wanted.
    EXPECT_EQ(QorGetInnermostExceptionRange(&env, QOR_ERROR, nullptr),
	    &env.exceptArrayPtr[inner]);
    QorExceptionRangeEnds(&env, inner);
    QorFreeCompileEnv(&env);
}

TEST_F(CompileTest, CommandLocationMapRoundTrips) {
    // Long commands need the five-byte forms; nesting gives later commands
    // smaller source offsets than their encloser's end.
    std::string script;
    std::vector<std::string> heads;
    // The filler length i * 7 % 200 runs from 0 up to 196, at i = 28, so the map gets a mix of
    // short and long commands.
    for (int i = 0; i < 40; i++) {
	std::string cmd = "plain " + std::string((size_t) (i * 7 % 200), 'a')
		+ " [plain n" + std::to_string(i) + "]";
	script += cmd + "\n";
    }
    Qor_CreateObjCommand(interp, "::plain", PlainCmd, nullptr, nullptr);
    Qor_Obj *objPtr = Compiled(script);
    ByteCode *codePtr = Code(objPtr);
    ASSERT_NE(codePtr, nullptr);
    // Each of the 40 lines holds an outer command and one nested in its brackets.
    ASSERT_EQ(codePtr->numCommands, 80);
    int lastCode = -1;
    for (int i = 0; i < codePtr->numCommands; i++) {
	int co, cl, so, sl;
	QorGetCmdLocation(codePtr, i, &co, &cl, &so, &sl);
	// Commands are numbered so that their code offsets never decrease, even though a nested
	// command lies inside the code and source of its encloser.
	EXPECT_GE(co, lastCode);
	lastCode = co;
	ASSERT_LE(so + sl, codePtr->numSrcBytes);
	EXPECT_EQ(script.compare((size_t) so, 5, "plain"), 0) << i;
	EXPECT_LE(co + cl, codePtr->numCodeBytes);
    }
    // The innermost command holding a pc is the one reported.
    int co, cl, so, sl;
    // Command 1 is the one nested in the first line. Its first pc also lies within command 0, so
    // the lookup has to prefer the narrower of the two.
    QorGetCmdLocation(codePtr, 1, &co, &cl, &so, &sl);
    int length;
    const char *src = QorGetSrcInfoForPc(codePtr->codeStart + co, codePtr,
	    &length, nullptr, nullptr);
    EXPECT_EQ(std::string(src, (size_t) length), "plain n0");
    Qor_DecrRefCount(objPtr);
}

// Literals are compared by address, since equal text alone would not show sharing. All four script
// values are kept until the end, so that no address can be reused while it is still being
// compared.
TEST_F(CompileTest, LiteralsAreSharedPerInterpreterAndNamespace) {
    Qor_CreateObjCommand(interp, "::plain", PlainCmd, nullptr, nullptr);
    Qor_Obj *a = Compiled("plain shared f");
    Qor_Obj *b = Compiled("plain shared g");
    ByteCode *ca = Code(a);
    ByteCode *cb = Code(b);
    // Literal 1 of each is "shared": the same value in both units.
    ASSERT_EQ(ca->numLitObjects, 3);
    EXPECT_EQ(Str(ca->objArrayPtr[1]), "shared");
    EXPECT_EQ(ca->objArrayPtr[1], cb->objArrayPtr[1]);
    // The command name "plain" is a command-name literal, apart from the
    // plain string "plain".
    Qor_Obj *c = Compiled("plain plain");
    ByteCode *cc = Code(c);
    // One text gives two entries here, because the first word is a command name and the second an
    // ordinary string.
    ASSERT_EQ(cc->numLitObjects, 2);
    EXPECT_NE(cc->objArrayPtr[0], cc->objArrayPtr[1]);
    EXPECT_EQ(cc->objArrayPtr[0], ca->objArrayPtr[0]);
    // The same command name compiled in another namespace is another value.
    ASSERT_EQ(Qor_Eval(interp, "namespace eval ::other {}"), QOR_OK);
    Qor_CallFrame frame;
    // The pushed frame makes ::other the current namespace while "plain shared" compiles. It must
    // be popped before the test goes on.
    Qor_PushCallFrame(interp, &frame, Qor_FindNamespace(interp, "::other",
	    nullptr, 0), 0);
    Qor_Obj *d = Compiled("plain shared");
    Qor_PopCallFrame(interp);
    EXPECT_NE(Code(d)->objArrayPtr[0], ca->objArrayPtr[0]);
    EXPECT_EQ(Code(d)->objArrayPtr[1], ca->objArrayPtr[1]);
    for (Qor_Obj *o : {a, b, c, d}) {
	Qor_DecrRefCount(o);
    }
}

// The value owns its compiled unit, and the unit owns its literals. If the value were stored among
// those literals, the two would keep each other alive and neither could be freed.
TEST_F(CompileTest, UnitNeverHoldsItsOwnValue) {
    // The script's own text as a literal word: a copy is stored instead.
    Qor_Obj *objPtr = Qor_NewStringObj("x", -1);
    Qor_IncrRefCount(objPtr);
    static CompileEnv env;
    QorInitCompileEnv(interp, &env, "x", 1, nullptr, 0);
    QorAddLiteralObj(&env, objPtr, nullptr);
    QorEmitPush(0, &env);
    QorEmitOpcode(INST_DONE, &env);
    ByteCode *codePtr = QorInitByteCodeObj(objPtr, &qorByteCodeType, &env);
    QorFreeCompileEnv(&env);
    EXPECT_NE(codePtr->objArrayPtr[0], objPtr);
    EXPECT_EQ(Str(codePtr->objArrayPtr[0]), "x");
    // A count of 1 means that only the test holds the value, not its unit.
    EXPECT_EQ(objPtr->refCount, 1);
    Qor_DecrRefCount(objPtr);
}

TEST_F(CompileTest, DuplicateHasNoUnitAndUnitsStayValidUntilEpochsMove) {
    Qor_CreateObjCommand(interp, "::plain", PlainCmd, nullptr, nullptr);
    Qor_Obj *objPtr = Compiled("plain a");
    ByteCode *first = Code(objPtr);
    Qor_Obj *dupPtr = Qor_DuplicateObj(objPtr);
    // A duplicate carries just the text, and a null type marks it as having no compiled form yet.
    EXPECT_EQ(dupPtr->typePtr, nullptr);
    Qor_IncrRefCount(dupPtr);
    Qor_DecrRefCount(dupPtr);
    EXPECT_EQ(QorCompileObj(interp, objPtr, nullptr, 0), first);
    EXPECT_TRUE(QorByteCodeValid(iPtr(), first));
    // Moving the epoch makes the unit invalid but does not free it. The check on the next line can
    // still read it, whereas after the recompile below only the second unit may be used.
    iPtr()->compileEpoch++;
    EXPECT_FALSE(QorByteCodeValid(iPtr(), first));
    ByteCode *second = QorCompileObj(interp, objPtr, nullptr, 0);
    EXPECT_TRUE(QorByteCodeValid(iPtr(), second));
    Qor_DecrRefCount(objPtr);
}

TEST_F(CompileTest, RunningUnitSurvivesReplacement) {
    // The script recompiles itself (a new compile epoch) while running.
    ASSERT_EQ(Qor_Eval(interp, "set s {set r [list a]; rename list l2; rename l2 list; lappend r b}"),
	    QOR_OK);
    Qor_Obj *s = Qor_GetVar2Ex(interp, "s", nullptr, 0);
    // Keeps the script value alive through both runs, independently of the variable s.
    ObjRef hold(s);
    ASSERT_EQ(Qor_EvalObjEx(interp, s, 0), QOR_OK);
    EXPECT_EQ(Str(Qor_GetObjResult(interp)), "a b");
    // The unit cached by the first run predates the renames, so this run also covers starting from
    // an outdated cache.
    ASSERT_EQ(Qor_EvalObjEx(interp, s, 0), QOR_OK);
    EXPECT_EQ(Str(Qor_GetObjResult(interp)), "a b");
}

TEST_F(CompileTest, SyntaxErrorIsDeferred) {
    Qor_Obj *objPtr = Compiled("set a 1; set b {");
    ByteCode *codePtr = Code(objPtr);
    ASSERT_NE(codePtr, nullptr);
    // The failing command becomes an instruction near the end of the unit that raises the error
    // when reached. Code for the commands before it stays in front, which is why "set a 1" still
    // takes effect below.
    EXPECT_EQ(codePtr->codeStart[codePtr->numCodeBytes - 10], INST_SYNTAX);
    // Compiling left the interpreter result alone.
    EXPECT_EQ(Str(Qor_GetObjResult(interp)), "");
    EXPECT_EQ(Qor_EvalObjEx(interp, objPtr, 0), QOR_ERROR);
    EXPECT_EQ(Str(Qor_GetObjResult(interp)), "missing close-brace");
    EXPECT_EQ(Str(Qor_GetVar2Ex(interp, "a", nullptr, 0)), "1");
    Qor_DecrRefCount(objPtr);
}

TEST_F(CompileTest, InterpreterStackIsBalancedAfterRuns) {
    // Records both the stack segment and its top. A leftover word would move the top, and a
    // segment added for growth but not given back would change the pointer.
    ExecStack *esPtr = iPtr()->execEnv->execStackPtr;
    Qor_Obj **tos = esPtr->tosPtr;
    int code;
    Eval("set x 1; catch {error boom}; list [set x] {*}{a b}", &code);
    EXPECT_EQ(code, QOR_OK);
    // An error abandons the unit midway, so the words already pushed have to be removed by the
    // engine's unwinding.
    Eval("error deep", &code);
    EXPECT_EQ(code, QOR_ERROR);
    EXPECT_EQ(iPtr()->execEnv->execStackPtr, esPtr);
    EXPECT_EQ(esPtr->tosPtr, tos);
}

TEST_F(CompileTest, ExprObjReturnsAReference) {
    ObjRef e(Qor_NewStringObj("6 * 7", -1));
    Qor_Obj *resultPtr = nullptr;
    ASSERT_EQ(Qor_ExprObj(interp, e.get(), &resultPtr), QOR_OK);
    ASSERT_NE(resultPtr, nullptr);
    EXPECT_EQ(Str(resultPtr), "42");
    EXPECT_GE(resultPtr->refCount, 1);
    // The result arrives with a reference that belongs to the caller, and dropping it is the
    // caller's duty.
    Qor_DecrRefCount(resultPtr);
    // Cached as "exprcode" and reused.
    EXPECT_EQ(e->typePtr, &qorExprCodeType);
    ByteCode *codePtr = QorCompileExprObj(interp, e.get());
    EXPECT_EQ(QorCompileExprObj(interp, e.get()), codePtr);
}

// One operator call and its outcome. Either result is set, or it is null and both message and
// errorCode must be given, since the test compares them in that case.
struct OpCase {
    int op;
    const char *a;
    const char *b;		// null: unary
    const char *result;	// null: error
    const char *message;
    const char *errorCode;
};

TEST_F(CompileTest, OperatorSemantics) {
    // Integers widen when 64 bits are too few: 3 << 63 does, while -1 << 63 just fits. Division
    // rounds down and the remainder follows the divisor's sign: 7 / -2 is -4, and 7 - (-4 * -2) =
    // -1. "10" sorts before "9a" because the latter is no number and both are compared as strings.
    const OpCase cases[] = {
	{INST_ADD, "2147483647", "1", "2147483648", nullptr, nullptr},
	{INST_ADD, "9223372036854775807", "1", "9223372036854775808", nullptr, nullptr},
	{INST_SUB, "-9223372036854775808", "1", "-9223372036854775809", nullptr, nullptr},
	{INST_MULT, "-3037000500", "3037000500", "-9223372037000250000", nullptr, nullptr},
	{INST_DIV, "-9223372036854775808", "-1", "9223372036854775808", nullptr, nullptr},
	{INST_DIV, "7", "-2", "-4", nullptr, nullptr},
	{INST_MOD, "7", "-2", "-1", nullptr, nullptr},
	{INST_MOD, "-9223372036854775808", "-1", "0", nullptr, nullptr},
	{INST_DIV, "1", "0", nullptr, "divide by zero", "ARITH DIVZERO {divide by zero}"},
	{INST_MOD, "1.5", "1", nullptr, "can't use floating-point value as operand of \"%\"",
	    "ARITH DOMAIN {floating-point value}"},
	{INST_ADD, "abc", "1", nullptr, "can't use non-numeric string as operand of \"+\"",
	    "ARITH DOMAIN {non-numeric string}"},
	{INST_ADD, "", "1", nullptr, "can't use empty string as operand of \"+\"",
	    "ARITH DOMAIN {empty string}"},
	{INST_LSHIFT, "1", "-1", nullptr, "negative shift argument",
	    "ARITH DOMAIN {negative shift argument}"},
	{INST_LSHIFT, "-1", "63", "-9223372036854775808", nullptr, nullptr},
	{INST_LSHIFT, "3", "63", "27670116110564327424", nullptr, nullptr},
	{INST_RSHIFT, "-8", "1", "-4", nullptr, nullptr},
	{INST_RSHIFT, "-1", "9999999999999", "-1", nullptr, nullptr},
	{INST_EXPON, "2", "64", "18446744073709551616", nullptr, nullptr},
	{INST_EXPON, "-2", "63", "-9223372036854775808", nullptr, nullptr},
	{INST_EXPON, "10", "-2", "0", nullptr, nullptr},
	{INST_EXPON, "0", "-1", nullptr, "exponentiation of zero by negative power",
	    "ARITH DOMAIN {exponentiation of zero by negative power}"},
	{INST_EXPON, "-1", "99999999999", "-1", nullptr, nullptr},
	{INST_BITAND, "-18446744073709551616", "-1", "-18446744073709551616", nullptr, nullptr},
	{INST_BITXOR, "18446744073709551615", "18446744073709551615", "0", nullptr, nullptr},
	{INST_EQ, "1", "1.0", "1", nullptr, nullptr},
	{INST_EQ, "9007199254740993", "9007199254740992.0", "0", nullptr, nullptr},
	{INST_LT, "10", "9a", "1", nullptr, nullptr},
	{INST_GE, "b", "a", "1", nullptr, nullptr},
	{INST_NEQ, "NaN", "NaN", "1", nullptr, nullptr},
	{INST_UMINUS, "-9223372036854775808", nullptr, "9223372036854775808", nullptr, nullptr},
	{INST_BITNOT, "0", nullptr, "-1", nullptr, nullptr},
	{INST_NOT, "yes", nullptr, "0", nullptr, nullptr},
	{INST_UPLUS, "0x1F", nullptr, "31", nullptr, nullptr},
	{INST_UMINUS, "x", nullptr, nullptr, "can't use non-numeric string as operand of \"-\"",
	    "ARITH DOMAIN {non-numeric string}"},
    };
    for (const OpCase &c : cases) {
	ObjRef a(Qor_NewStringObj(c.a, -1));
	ObjRef b(c.b ? Qor_NewStringObj(c.b, -1) : nullptr);
	// Clears the previous case's message, so the text checked below comes from this call.
	Qor_ResetResult(interp);
	ObjRef r(QorExecuteOperator(interp, c.op, a.get(), b.get()));
	std::string what = std::string(qorInstructionTable[c.op].name) + " " + c.a
		+ " " + (c.b ? c.b : "");
	if (c.result != nullptr) {
	    ASSERT_TRUE(r) << what << ": " << Str(Qor_GetObjResult(interp));
	    EXPECT_EQ(Str(r.get()), c.result) << what;
	} else {
	    EXPECT_FALSE(r) << what;
	    EXPECT_EQ(Str(Qor_GetObjResult(interp)), c.message) << what;
	    EXPECT_EQ(Str(iPtr()->errorCode), c.errorCode) << what;
	}
	// The operands are never changed.
	EXPECT_EQ(Str(a.get()), c.a) << what;
    }
}

// The result is -1, 0 or 1 by order, and 2 when a NaN leaves the pair unordered. Integers are not
// rounded to double first: 2^64 equals 1.8446744073709552e19, but 2^64 + 1 must compare greater.
TEST_F(CompileTest, CompareTwoNumbers) {
    struct { const char *a, *b; int want; } cases[] = {
	{"1", "2", -1}, {"2", "1", 1}, {"1", "1.0", 0},
	{"18446744073709551616", "1.8446744073709552e19", 0},
	{"18446744073709551617", "1.8446744073709552e19", 1},
	{"-1e400", "-99999999999999999999999", -1}, {"Inf", "9223372036854775807", 1},
	{"NaN", "1", 2}, {"0.5", "0", 1}, {"-0.5", "0", -1},
    };
    for (const auto &c : cases) {
	ObjRef a(Qor_NewStringObj(c.a, -1));
	ObjRef b(Qor_NewStringObj(c.b, -1));
	EXPECT_EQ(QorCompareTwoNumbers(a.get(), b.get()), c.want) << c.a << " vs " << c.b;
    }
}


// Hand-built units exercise what the command compilers will emit: catch
// and loop ranges, expansion past the compiled stack depth, returns,
// foreach, jump tables and the per-command validity check.
struct UnitTest : CompileTest {
    CompileEnv *env = nullptr;
    Qor_Obj *owner = nullptr;
    // Must run before Push() or any emit call, because env is null until then and again after
    // Finish().
    void Begin() {
	env = static_cast<CompileEnv *>(Qor_Alloc(sizeof(CompileEnv)));
	QorInitCompileEnv(interp, env, "unit", 4, nullptr, 0);
    }
    void Push(const char *text) { QorPushLiteral(env, text, -1); }
    ByteCode *Finish() {
	owner = Qor_NewStringObj("unit", -1);
	Qor_IncrRefCount(owner);
	ByteCode *codePtr = QorInitByteCodeObj(owner, &qorByteCodeType, env);
	// The environment can go at once: the finished unit no longer refers to its buffers.
	QorFreeCompileEnv(env);
	Qor_Free(env);
	env = nullptr;
	return codePtr;
    }
    std::string Run(ByteCode *codePtr, int *codePtrOut = nullptr) {
	// Executes the unit directly, without QorCompileObj and its validity check. An outdated unit
	// is therefore run as it stands, which StaleUnitRunsCoveredCommandsFromSource needs.
	int code = QorExecuteByteCode(interp, codePtr);
	if (codePtrOut != nullptr) {
	    *codePtrOut = code;
	}
	return Str(Qor_GetObjResult(interp));
    }
    void TearDown() override {
	if (owner != nullptr) {
	    // Dropped while the interpreter still exists, since the unit was created in it and holds
	    // its shared literals.
	    Qor_DecrRefCount(owner);
	}
	CompileTest::TearDown();
    }
};

TEST_F(UnitTest, CatchRangeCatchesAnInvokedError) {
    Begin();
    int r = QorCreateExceptRange(CATCH_RANGE, env);
    QorEmitInstInt4(INST_BEGIN_CATCH4, r, env);
    QorExceptionRangeStarts(env, r);
    Push("list");
    Push("x");
    Push("error");
    Push("boom");
    // Invokes "error boom" while "list" and "x" still wait on the stack for the outer call. The
    // error skips that call and resumes at the catch target, with the two waiting words removed.
    QorEmitInstInt1(INST_INVOKE_STK1, 2, env);
    QorEmitInstInt1(INST_INVOKE_STK1, 3, env);
    QorExceptionRangeEnds(env, r);
    QorEmitOpcode(INST_END_CATCH, env);
    JumpFixup done;
    QorEmitForwardJump(env, QOR_UNCONDITIONAL_JUMP, &done);
    // The emitter still counts the one value left on the normal path, but control reaches the
    // catch target without it. Taking one off keeps the compile-time depth right for the code that
    // follows.
    QorAdjustStackDepth(env, -1);
    QorExceptionRangeTarget(env, r, QOR_CATCH_TARGET);
    // Pushed before the return code, so the list reads "boom 1", where 1 is QOR_ERROR. Both must
    // be read before the catch ends.
    QorEmitOpcode(INST_PUSH_RESULT, env);
    QorEmitOpcode(INST_PUSH_RETURN_CODE, env);
    QorEmitOpcode(INST_END_CATCH, env);
    QorEmitInstInt4(INST_LIST, 2, env);
    // Both paths meet here with exactly one value on the stack.
    QorFixupForwardJumpToHere(env, &done);
    QorEmitOpcode(INST_DONE, env);
    ByteCode *codePtr = Finish();
    int code;
    EXPECT_EQ(Run(codePtr, &code), "boom 1");
    EXPECT_EQ(code, QOR_OK);
    // The pending words of the outer invocation were popped: a second run
    // starts from a clean stack.
    EXPECT_EQ(Run(codePtr, &code), "boom 1");
}

TEST_F(UnitTest, LoopRangeTakesInvokedBreakAndContinue) {
    ASSERT_EQ(Qor_Eval(interp, "set n 0"), QOR_OK);
    Begin();
    int r = QorCreateExceptRange(LOOP_RANGE, env);
    QorExceptionRangeStarts(env, r);
    int top = QorCurrentOffset(env);
    // The continue target is the top of the loop, so each invoked "continue" leads to the next
    // "incr n".
    QorExceptionRangeTarget(env, r, QOR_CONTINUE_TARGET);
    Push("incr");
    Push("n");
    QorEmitInstInt1(INST_INVOKE_STK1, 2, env);
    Push("3");
    QorEmitOpcode(INST_GE, env);
    JumpFixup notYet;
    // For n = 1 and 2 the comparison fails and the jump goes to the invoked "continue". At n = 3
    // "break" is invoked and control moves to the break target, which loads n.
    QorEmitForwardJump(env, QOR_FALSE_JUMP, &notYet);
    Push("break");
    QorEmitInstInt1(INST_INVOKE_STK1, 1, env);
    // Keeps the compile-time depth level. At run time "break" leaves the range before reaching
    // this.
    QorEmitOpcode(INST_POP, env);
    QorFixupForwardJumpToHere(env, &notYet);
    Push("continue");
    QorEmitInstInt1(INST_INVOKE_STK1, 1, env);
    QorEmitOpcode(INST_POP, env);
    QorEmitBackwardJump(env, QOR_UNCONDITIONAL_JUMP, top);
    QorExceptionRangeEnds(env, r);
    QorExceptionRangeTarget(env, r, QOR_BREAK_TARGET);
    Push("n");
    QorEmitOpcode(INST_LOAD_STK, env);
    QorEmitOpcode(INST_DONE, env);
    ByteCode *codePtr = Finish();
    int code;
    EXPECT_EQ(Run(codePtr, &code), "3");
    EXPECT_EQ(code, QOR_OK);
}

TEST_F(UnitTest, ExpansionGrowsThePastCompiledDepth) {
    std::string big;
    for (int i = 0; i < 5000; i++) {
	big += "e" + std::to_string(i) + " ";
    }
    Begin();
    QorEmitOpcode(INST_EXPAND_START, env);
    Push("list");
    QorPushLiteral(env, big.data(), (int) big.size());
    // The operand is the stack depth known at compile time, here 2 for "list" and the big literal.
    // The elements that will replace the literal are not counted in it.
    QorEmitInstInt4(INST_EXPAND_STK_TOP, env->currStackDepth, env);
    Push("last");
    QorEmitOpcode(INST_INVOKE_EXPANDED, env);
    // The number of words invoked is known only at run time, so the emitter is told by hand that
    // one result remains: the depth goes from 3 to 1.
    QorAdjustStackDepth(env, 1 - env->currStackDepth);
    QorEmitOpcode(INST_LIST_LENGTH, env);
    QorEmitOpcode(INST_DONE, env);
    ByteCode *codePtr = Finish();
    // A compiled depth below 10 shows that room for the 5000 elements cannot have been reserved
    // beforehand, so the stack has to grow while the unit runs.
    ASSERT_LT(codePtr->maxStackDepth, 10);
    int code;
    // The 5000 expanded elements and "last" make 5001.
    EXPECT_EQ(Run(codePtr, &code), "5001");
    EXPECT_EQ(code, QOR_OK);
}

TEST_F(UnitTest, ReturnImmEndsTheUnitWithReturn) {
    Begin();
    Push("value");
    Push("");
    // Takes the value and an empty options word from the stack. The operands ask for code QOR_OK
    // one level up, so the unit itself ends with QOR_RETURN and the trailing done is never
    // reached.
    QorEmitInstInt4Int4(INST_RETURN_IMM, QOR_OK, 1, env);
    QorEmitOpcode(INST_DONE, env);
    ByteCode *codePtr = Finish();
    int code;
    EXPECT_EQ(Run(codePtr, &code), "value");
    EXPECT_EQ(code, QOR_RETURN);
    // Run() calls the engine directly, so no procedure call consumes the pending return; the level
    // is set by hand instead.
    AsInterp(interp)->returnLevel = 1;
}

TEST_F(UnitTest, JumpTableAndReturnCodeBranch) {
    Begin();
    auto *infoPtr = static_cast<JumptableInfo *>(Qor_Alloc(sizeof(JumptableInfo)));
    Qor_InitHashTable(&infoPtr->hashTable, QOR_STRING_KEYS);
    // The table now belongs to the environment and later to the unit, so the test never frees it.
    // The pointer stays usable for adding entries until the unit is finished.
    int aux = QorCreateAuxData(infoPtr, &qorJumptableInfoType, env);
    Push("b");
    // Jump table entries hold distances from this instruction, not absolute offsets. A word
    // without an entry falls through to the "none" code.
    int tableAt = QorCurrentOffset(env);
    QorEmitInstInt4(INST_JUMP_TABLE, aux, env);
    Push("none");
    QorEmitOpcode(INST_DONE, env);
    QorAdjustStackDepth(env, 1);
    int isB = QorCurrentOffset(env);
    // returnCodeBranch on 3 lands on the third two-byte jump.
    Push("3");
    QorEmitOpcode(INST_RETURN_CODE_BRANCH, env);
    int jumps = QorCurrentOffset(env);
    // Emits the jumps with distance 0, because the pushes they lead to do not exist yet.
    for (int i = 0; i < 5; i++) {
	QorEmitInstInt1(INST_JUMP1, 0, env);
    }
    QorEmitOpcode(INST_NOP, env);
    for (int i = 0; i < 5; i++) {
	Push(("code" + std::to_string(i + 1)).c_str());
	QorEmitOpcode(INST_DONE, env);
	QorAdjustStackDepth(env, 1);
    }
    // Point jump i at its own push.
    int pushes = jumps + 10 + 1;
    for (int i = 0; i < 5; i++) {
	int at = jumps + 2 * i;
	// Each push and done pair takes three bytes. For the third jump, i = 2, the target is 11 + 6 =
	// 17 and the jump sits at 4, both counted from the first jump, so the distance is 13.
	QorStoreInt1AtPtr(pushes + 3 * i - at, env->codeStart + at + 1);
    }
    int isNew;
    Qor_HashEntry *hPtr = Qor_CreateHashEntry(&infoPtr->hashTable, "b", &isNew);
    Qor_SetHashValue(hPtr, reinterpret_cast<ClientData>((intptr_t) (isB - tableAt)));
    ByteCode *codePtr = Finish();
    EXPECT_EQ(Run(codePtr), "code3");
}

// What the marker command compiles to; changing it needs a new compile epoch.
const char *markerText = "first";

// Pushes the current text as a literal and emits no invocation. The result thus tells which
// compile produced the code, or, if it is "invoked", that the command itself ran.
int CompileMarker(Qor_Interp *, Qor_Parse *, Command *, void *envPtr) {
    QorPushLiteral(static_cast<CompileEnv *>(envPtr), markerText, -1);
    return QOR_OK;
}

int MarkerCmd(ClientData, Qor_Interp *interp, int, Qor_Obj *const[]) {
    Qor_SetObjResult(interp, Qor_NewStringObj("invoked", -1));
    return QOR_OK;
}

TEST_F(UnitTest, StaleUnitRunsCoveredCommandsFromSource) {
    Command *cmdPtr = AsCommand(Qor_CreateObjCommand(interp, "marker", MarkerCmd,
	    nullptr, nullptr));
    // Has to be set before the script is compiled, or "marker" would become an ordinary
    // invocation.
    cmdPtr->compileProc = CompileMarker;
    Qor_CreateObjCommand(interp, "::plain", PlainCmd, nullptr, nullptr);
    Qor_Obj *objPtr = Compiled("plain a; marker");
    ByteCode *codePtr = Code(objPtr);
    ASSERT_NE(codePtr, nullptr);
    std::string dis = Str(ObjRef(QorDisassembleByteCodeObj(objPtr)).get());
    // The validity check sits in this instruction, so without it in the unit the later runs would
    // prove nothing.
    EXPECT_NE(dis.find("startCommand"), std::string::npos) << dis;
    markerText = "first";
    EXPECT_EQ(Run(codePtr), "first");
    // A new compile epoch: the check at startCommand reruns "marker" from
    // its text, which compiles to the new form; the old code is skipped.
    markerText = "second";
    AsInterp(interp)->compileEpoch++;
    EXPECT_EQ(Run(codePtr), "second");
    // Rerunning a single command from its source must not mark the whole unit for recompilation.
    EXPECT_EQ(codePtr->flags & BC_RECOMPILE, 0u);
    // Without a compiler the rerun invokes the command.
    cmdPtr->compileProc = nullptr;
    AsInterp(interp)->compileEpoch++;
    EXPECT_EQ(Run(codePtr), "invoked");
    // The text is a global, so it is put back for whatever runs next in this process.
    markerText = "first";
    Qor_DecrRefCount(objPtr);
}

TEST_F(UnitTest, ForeachOverTwoLists) {
    Qor_CallFrame frame;
    Qor_PushCallFrame(interp, &frame, nullptr, CF_PROC);
    // The test supplies the frame's variable slots itself, as zeroed storage on its own stack.
    // Compiled code addresses them by index.
    Var locals[5] = {};
    CallFrame *framePtr = AsFrame(&frame);
    framePtr->compiledLocals = locals;
    framePtr->numCompiledLocals = 5;
    // Slots: 0, 1 the lists; 2 the counter; 3 x (list 0, two at a time); 4 y.
    Begin();
    // Both structures end in an array sized by the allocation, so the size is the offset of that
    // array plus the entries needed.
    auto *infoPtr = static_cast<ForeachInfo *>(Qor_Alloc(
	    offsetof(ForeachInfo, varLists) + 2 * sizeof(ForeachVarList *)));
    infoPtr->numLists = 2;
    infoPtr->firstValueTemp = 0;
    infoPtr->loopCtTemp = 2;
    infoPtr->varLists[0] = static_cast<ForeachVarList *>(Qor_Alloc(
	    offsetof(ForeachVarList, varIndexes) + 2 * sizeof(int)));
    infoPtr->varLists[0]->numVars = 2;
    infoPtr->varLists[0]->varIndexes[0] = 3;
    infoPtr->varLists[0]->varIndexes[1] = 3;
    infoPtr->varLists[1] = static_cast<ForeachVarList *>(Qor_Alloc(
	    offsetof(ForeachVarList, varIndexes) + sizeof(int)));
    infoPtr->varLists[1]->numVars = 1;
    infoPtr->varLists[1]->varIndexes[0] = 4;
    int aux = QorCreateAuxData(infoPtr, &qorForeachInfoType, env);
    Push("a b c d e");
    QorEmitInstInt1(INST_STORE_SCALAR1, 0, env);
    // A store leaves its value on the stack, so it is popped to keep the depth level.
    QorEmitOpcode(INST_POP, env);
    Push("1 2 3 4");
    QorEmitInstInt1(INST_STORE_SCALAR1, 1, env);
    QorEmitOpcode(INST_POP, env);
    Push("");			// the accumulated result
    QorEmitInstInt4(INST_FOREACH_START4, aux, env);
    int top = QorCurrentOffset(env);
    // Each step assigns the loop variables and pushes whether a round was left. The loop returns
    // here and not to the start instruction, which would begin the iteration again.
    QorEmitInstInt4(INST_FOREACH_STEP4, aux, env);
    JumpFixup out;
    QorEmitForwardJump(env, QOR_FALSE_JUMP, &out);
    QorEmitInstInt1(INST_LOAD_SCALAR1, 3, env);
    QorEmitInstInt1(INST_LOAD_SCALAR1, 4, env);
    Push(";");
    // Joins four words, the accumulated text, x, y and ";", leaving one value as at the top of the
    // loop.
    QorEmitInstInt1(INST_CONCAT1, 4, env);
    QorEmitBackwardJump(env, QOR_UNCONDITIONAL_JUMP, top);
    QorFixupForwardJumpToHere(env, &out);
    QorEmitOpcode(INST_DONE, env);
    ByteCode *codePtr = Finish();
    // Two variables of list 0 share slot 3: the second wins; short lists pad.
    EXPECT_EQ(Run(codePtr), "b1;d2;3;4;");
    // The slots still hold the lists, the counter and the last loop values. The array is the
    // test's own, so it drops these references itself.
    for (Var &v : locals) {
	if (v.value.valueObj != nullptr) {
	    Qor_DecrRefCount(v.value.valueObj);
	    v.value.valueObj = nullptr;
	}
    }
    // Detaches the array first, so that popping the frame does not work on storage it does not
    // own.
    framePtr->compiledLocals = nullptr;
    framePtr->numCompiledLocals = 0;
    Qor_PopCallFrame(interp);
}

TEST_F(UnitTest, DictIterationInATemporary) {
    Qor_CallFrame frame;
    Qor_PushCallFrame(interp, &frame, nullptr, CF_PROC);
    Var locals[1] = {};
    CallFrame *framePtr = AsFrame(&frame);
    framePtr->compiledLocals = locals;
    framePtr->numCompiledLocals = 1;
    Begin();
    Push("");			// accumulated text
    Push("a 1 b 2 c 3");
    // Takes the dictionary and pushes value, key and a flag that is true when no entry is left.
    // The iteration state stays in local slot 0.
    QorEmitInstInt4(INST_DICT_FIRST, 0, env);
    // The loop top is the test of the flag, since the first and next instructions both leave the
    // same stack for it.
    int top = QorCurrentOffset(env);
    JumpFixup out;
    QorEmitForwardJump(env, QOR_TRUE_JUMP, &out);
    // Stack: text value key -> text key value.
    QorEmitInstInt4(INST_REVERSE, 2, env);
    // Joins text, key and value into one word, so only the accumulated text lies below what the
    // next step pushes.
    QorEmitInstInt1(INST_CONCAT1, 3, env);
    QorEmitInstInt4(INST_DICT_NEXT, 0, env);
    QorEmitBackwardJump(env, QOR_UNCONDITIONAL_JUMP, top);
    QorFixupForwardJumpToHere(env, &out);
    QorAdjustStackDepth(env, 0);
    // The value and key words are present even when the iteration has ended, so both are popped to
    // uncover the text.
    QorEmitOpcode(INST_POP, env);
    QorEmitOpcode(INST_POP, env);
    // Releases the iteration state; the null check on the slot after the run confirms that nothing
    // remains to be freed by the test.
    QorEmitInstInt4(INST_DICT_DONE, 0, env);
    QorEmitOpcode(INST_DONE, env);
    ByteCode *codePtr = Finish();
    EXPECT_EQ(Run(codePtr), "a1b2c3");
    EXPECT_EQ(locals[0].value.valueObj, nullptr);
    framePtr->compiledLocals = nullptr;
    framePtr->numCompiledLocals = 0;
    Qor_PopCallFrame(interp);
}

}  // namespace
