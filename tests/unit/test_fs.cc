// The file-system layer seen from an embedding program: path values and
// their cached forms, registration of another file system, the working
// directory, script files (byte-order mark, Ctrl-Z, return, long names),
// the file command and glob on a scratch directory.

#include "qorFileSystem.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The explicit length keeps embedded null bytes, and the returned copy stays usable after the
// value itself is released.
std::string Str(Qor_Obj *objPtr) {
    int length;
    const char *bytes = Qor_GetStringFromObj(objPtr, &length);
    return std::string(bytes, (size_t) length);
}

// Binary mode keeps bytes such as Ctrl-Z and the byte-order mark unchanged. The stream closes on
// return, so the data is on disk before a script reads it. The parent directory must already
// exist.
void WriteFile(const fs::path &p, const std::string &data) {
    std::ofstream out(p, std::ios::binary);
    out << data;
}

// Slurps the whole file as raw bytes. A file that can't be opened reads as an empty string, so
// comparing it with expected text still fails.
std::string ReadFile(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh interpreter working in its own scratch directory.
struct FsTest : ::testing::Test {
    Qor_Interp *interp = nullptr;
    // Absolute and free of symbolic links, so its text can be compared directly with normalised
    // paths.
    fs::path dir;
    // The working directory belongs to the whole process, so it is saved here and put back after
    // each test.
    fs::path oldCwd;

    void SetUp() override {
	interp = Qor_CreateInterp();
	// This must be a writable array, because mkdtemp replaces the X's in place and the next lines
	// use the resulting name.
	char templ[] = "/tmp/qorfs-XXXXXX";
	ASSERT_NE(mkdtemp(templ), nullptr);
	// The temporary directory may itself be reached through a link. Without resolving it here, the
	// expected strings would differ from what normalize and pwd report.
	dir = fs::canonical(templ);
	oldCwd = fs::current_path();
	ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    // Steps out of the scratch directory before deleting it, so the next test doesn't start in a
    // directory that no longer exists.
    void TearDown() override {
	ASSERT_EQ(chdir(oldCwd.c_str()), 0);
	Qor_DeleteInterp(interp);
	std::error_code ec;
	// Deleting entries needs write permission on their directory. This call changes only the top
	// directory, so a test that locks a subdirectory has to unlock it itself. The error_code
	// overloads report failure through ec instead of throwing.
	fs::permissions(dir, fs::perms::all, ec);
	fs::remove_all(dir, ec);
    }

    // Returns the completion code and leaves the result or message in the interpreter, where
    // Result and ErrorCode pick it up.
    int Eval(const std::string &script) {
	return Qor_EvalEx(interp, script.c_str(), (int) script.size(), 0);
    }
    // Runs a script that must succeed. A failure is recorded but doesn't stop the test, since the
    // fatal assertions can't be used in a function that returns a value. The caller then compares
    // the error message with its expected text and fails as well.
    std::string Ok(const std::string &script) {
	int code = Eval(script);
	EXPECT_EQ(code, QOR_OK) << script << " -> " << Result();
	return Result();
    }
    std::string Result() { return Str(Qor_GetObjResult(interp)); }
    // Reads the interpreter's internal field directly. A null field gives an empty string.
    std::string ErrorCode() {
	Interp *iPtr = AsInterp(interp);
	return iPtr->errorCode ? Str(iPtr->errorCode) : "";
    }
    // Expects an error with this message and error code.
    void Fails(const std::string &script, const std::string &msg,
	    const std::string &code) {
	EXPECT_EQ(Eval(script), QOR_ERROR) << script;
	EXPECT_EQ(Result(), msg) << script;
	// An empty code means that only the message is checked, as the bad-option cases below do.
	if (!code.empty()) {
	    EXPECT_EQ(ErrorCode(), code) << script;
	}
    }
};

// ---------------------------------------------------------------------
// Path text: split, join, dirname, tail, extension, rootname.

TEST_F(FsTest, PathTextOperations) {
    // A tilde at the start of a component makes it absolute, which explains several rows. Joining
    // a, ~b and c drops the a, just as /b would. Splitting a/~b/c therefore yields ./~b for the
    // middle part, and join removes that ./ again, so the pieces go back together as a/~b.
    struct Row { const char *script, *expected; } rows[] = {
	{"file split /a/b//c/", "/ a b c"},
	{"file split a/~b/c", "a ./~b c"},
	{"file split ~user/x", "~user x"},
	{"file split {}", ""},
	{"file join a b c", "a/b/c"},
	{"file join a /b c", "/b/c"},
	{"file join a ~b c", "~b/c"},
	{"file join a ./~b", "a/~b"},
	{"file join a/ b", "a/b"},
	{"file dirname /a/b", "/a"},
	{"file dirname a", "."},
	{"file dirname /", "/"},
	{"file dirname /a", "/"},
	{"file dirname ~/x", "~"},
	{"file tail /a/b", "b"},
	{"file tail /", ""},
	{"file tail a/b/", "b"},
	{"file extension a/b.c", ".c"},
	{"file extension a.b/c", ""},
	{"file extension a.tar.gz", ".gz"},
	{"file rootname a/b.c", "a/b"},
	{"file rootname a.b/c", "a.b/c"},
	{"file pathtype /x", "absolute"},
	{"file pathtype ~/x", "absolute"},
	{"file pathtype x/y", "relative"},
	{"file separator", "/"},
	{"file system /", "native unix"},
	{"file volumes", "/"},
    };
    for (const Row &r : rows) {
	EXPECT_EQ(Ok(r.script), r.expected) << r.script;
    }
}

// Here via leads to real, and x doesn't exist but is cancelled by the following "..". The final
// component is a link to a missing file and must stay as it is, giving real/dangling and not
// real/nowhere.
TEST_F(FsTest, NormalizeResolvesDirectoryLinksButNotTheLastComponent) {
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "via");
    fs::create_symlink("nowhere", dir / "real" / "dangling");
    EXPECT_EQ(Ok("file normalize via/./x/../dangling"),
	    (dir / "real" / "dangling").string());
    EXPECT_EQ(Ok("file normalize ."), dir.string());
    // Going above the root stays at the root: /a, then /, then / again, then /b and /b/c. The
    // doubled slash and the final dot add nothing.
    EXPECT_EQ(Ok("file normalize /a/../../b//c/."), "/b/c");
    const char *home = std::getenv("HOME");
    if (home != nullptr) {
	// The home directory may pass through links or be missing altogether. weakly_canonical handles
	// both, where canonical would throw on a missing path.
	EXPECT_EQ(Ok("file normalize ~"), fs::weakly_canonical(home).string());
	EXPECT_EQ(Ok("file home"), fs::weakly_canonical(home).string());
    }
    Fails("file normalize ~no-such-user-qor/x",
	    "user \"no-such-user-qor\" doesn't exist", "QOR VALUE PATH NOUSER");
}

TEST_F(FsTest, RelativePathCacheFollowsTheWorkingDirectory) {
    fs::create_directory(dir / "sub");
    WriteFile(dir / "sub" / "f", "x");
    // The same value, normalised against two directories.
    Qor_Obj *pathPtr = Qor_NewStringObj("f", -1);
    // The test keeps its own reference so that the same value, with whatever it has cached,
    // survives all the calls below.
    Qor_IncrRefCount(pathPtr);
    EXPECT_EQ(Str(Qor_FSGetNormalizedPath(interp, pathPtr)), (dir / "f").string());
    EXPECT_EQ(Ok("cd sub; pwd"), (dir / "sub").string());
    // The value's text is still "f", but the working directory has changed. A normalised form
    // cached from the first call would now name the wrong file.
    EXPECT_EQ(Str(Qor_FSGetNormalizedPath(interp, pathPtr)),
	    (dir / "sub" / "f").string());
    Qor_StatBuf buf;
    // Only sub/f exists, so a successful stat shows that the new directory was used.
    EXPECT_EQ(Qor_FSStat(pathPtr, &buf), 0);
    EXPECT_EQ(pathPtr->typePtr, &qorFsPathType);
    Qor_DecrRefCount(pathPtr);
    Fails("cd nowhere", "couldn't change working directory to \"nowhere\": "
	    "no such file or directory", "POSIX ENOENT {no such file or directory}");
    // A working directory that was removed cannot be named.
    fs::create_directory(dir / "gone");
    // An absolute path is used because the working directory is already sub, not the scratch
    // directory.
    Ok("cd " + (dir / "gone").string());
    fs::remove(dir / "gone");
    Fails("pwd", "error getting working directory name: no such file or directory",
	    "POSIX ENOENT {no such file or directory}");
    // Relative names can't lead out of a removed directory, so the way back is by absolute path.
    Ok("cd " + dir.string());
    EXPECT_EQ(Ok("pwd"), dir.string());
    Fails("cd a b", "wrong # args: should be \"cd ?dirName?\"", "QOR WRONGARGS");
    Fails("pwd x", "wrong # args: should be \"pwd\"", "QOR WRONGARGS");
}

// ---------------------------------------------------------------------
// Registration: a file system that claims paths under /qormem/.

int memClaims = 0;
// Returns 0 to claim a path and -1 to decline it. The prefix includes the final slash, so /qormem
// alone is not claimed. Passing no interpreter means a path that can't be normalised is simply
// declined. Only claims are counted, which lets the test below tell a cached answer from a fresh
// one.
int MemPathIn(Qor_Obj *pathPtr, ClientData *) {
    Qor_Obj *norm = Qor_FSGetNormalizedPath(nullptr, pathPtr);
    if (norm != nullptr && Str(norm).rfind("/qormem/", 0) == 0) {
	memClaims++;
	return 0;
    }
    return -1;
}
// Describes every path as a read-only regular file of 42 bytes. Clearing the buffer first gives
// the remaining fields a definite value.
int MemStat(Qor_Obj *, Qor_StatBuf *buf) {
    std::memset(buf, 0, sizeof(*buf));
    buf->st_mode = S_IFREG | 0444;
    buf->st_size = 42;
    return 0;
}
// Refuses a request that includes writing and grants the others, which makes "file writable"
// report 0.
int MemAccess(Qor_Obj *, int mode) { return (mode & W_OK) ? -1 : 0; }

TEST_F(FsTest, RegisteredFileSystemClaimsItsPathsUntilUnregistered) {
    // Static storage keeps the record's address valid beyond this function. Clearing it leaves the
    // procedures that aren't set below null.
    static Qor_Filesystem memFs;
    std::memset(&memFs, 0, sizeof(memFs));
    memFs.typeName = "mem";
    memFs.structureLength = (int) sizeof(memFs);
    memFs.version = QOR_FILESYSTEM_VERSION_1;
    memFs.pathInFilesystemProc = MemPathIn;
    memFs.statProc = MemStat;
    memFs.accessProc = MemAccess;
    int dummy;
    ASSERT_EQ(Qor_FSRegister(&dummy, &memFs), QOR_OK);
    // The address of dummy serves only as a recognisable token: the same pointer must come back.
    EXPECT_EQ(Qor_FSData(&memFs), &dummy);
    EXPECT_EQ(Ok("file size /qormem/a"), "42");
    EXPECT_EQ(Ok("file writable /qormem/a"), "0");
    EXPECT_EQ(Ok("file system /qormem/a"), "mem");
    EXPECT_EQ(Ok("file system /tmp"), "native unix");
    // The association is cached in the value at the current epoch.
    Qor_Obj *p = Qor_NewStringObj("/qormem/b", -1);
    Qor_IncrRefCount(p);
    // The file commands above have already raised the counter. After the reset, two lookups of one
    // value must cost a single claim, so the second is answered from the value.
    memClaims = 0;
    EXPECT_EQ(Qor_FSGetFileSystemForPath(p), &memFs);
    EXPECT_EQ(Qor_FSGetFileSystemForPath(p), &memFs);
    EXPECT_EQ(memClaims, 1);
    EXPECT_EQ(Qor_FSUnregister(&memFs), QOR_OK);
    // A second removal must fail because the record is no longer registered, and the native file
    // system can't be removed at all.
    EXPECT_EQ(Qor_FSUnregister(&memFs), QOR_ERROR);
    EXPECT_EQ(Qor_FSUnregister(&qorNativeFilesystem), QOR_ERROR);
    // p still carries its association with the removed file system. Unregistering must make that
    // stale, so this lookup falls through to the native one.
    EXPECT_EQ(Qor_FSGetFileSystemForPath(p), &qorNativeFilesystem);
    Qor_DecrRefCount(p);
    EXPECT_EQ(Qor_FSRegister(nullptr, nullptr), QOR_ERROR);
    Fails("file size /qormem/a", "could not read \"/qormem/a\": no such file or directory",
	    "POSIX ENOENT {no such file or directory}");
}

// ---------------------------------------------------------------------
// The file command on real files.

TEST_F(FsTest, QueriesOnFilesDirectoriesAndLinks) {
    WriteFile(dir / "f.txt", "hello");
    fs::create_directory(dir / "d");
    fs::create_symlink("f.txt", dir / "l");
    // Set explicitly because the mode of a newly created file depends on the umask, while the rows
    // below expect exactly 0640.
    chmod((dir / "f.txt").c_str(), 0640);
    // The link l points to a regular file. isfile and isdirectory follow it, giving 1 and 0, while
    // type reports the link itself. The two time rows run a pair of commands, and the result
    // compared is that of the second, which reads the stored time back.
    struct Row { const char *script, *expected; } rows[] = {
	{"file exists f.txt", "1"}, {"file exists nope", "0"},
	{"file isfile f.txt", "1"}, {"file isfile d", "0"},
	{"file isdirectory d", "1"}, {"file isdirectory l", "0"},
	{"file isfile l", "1"}, {"file type l", "link"},
	{"file type d", "directory"}, {"file type f.txt", "file"},
	{"file size f.txt", "5"}, {"file readlink l", "f.txt"},
	{"file link l", "f.txt"}, {"file readable f.txt", "1"},
	{"file executable f.txt", "0"}, {"file owned f.txt", "1"},
	{"file attributes f.txt -permissions", "0640"},
	{"file mtime f.txt 1000000000; file mtime f.txt", "1000000000"},
	{"file atime f.txt 1000000001; file atime f.txt", "1000000001"},
	{"file nativename ./x", "./x"},
    };
    for (const Row &r : rows) {
	EXPECT_EQ(Ok(r.script), r.expected) << r.script;
    }
    Ok("file stat f.txt a");
    EXPECT_STREQ(Qor_GetVar2(interp, "a", "size", 0), "5");
    EXPECT_STREQ(Qor_GetVar2(interp, "a", "type", 0), "file");
    // The mode is stored as a decimal number that includes the file-type bits, not as the octal
    // permissions shown by "file attributes".
    EXPECT_STREQ(Qor_GetVar2(interp, "a", "mode", 0),
	    std::to_string(S_IFREG | 0640).c_str());
    // lstat describes the link, whereas stat would follow it to f.txt and report "file".
    Ok("file lstat l b");
    EXPECT_STREQ(Qor_GetVar2(interp, "b", "type", 0), "link");

    Fails("file size nope", "could not read \"nope\": no such file or directory",
	    "POSIX ENOENT {no such file or directory}");
    Fails("file type nope", "could not read \"nope\": no such file or directory",
	    "POSIX ENOENT {no such file or directory}");
    Fails("file readlink f.txt", "could not read link \"f.txt\": invalid argument",
	    "POSIX EINVAL {invalid argument}");
    Fails("file mtime nope 5", "could not read \"nope\": no such file or directory",
	    "POSIX ENOENT {no such file or directory}");
    Fails("file size", "wrong # args: should be \"file size name\"", "QOR WRONGARGS");
    Fails("file mtime a b c", "wrong # args: should be \"file mtime name ?time?\"",
	    "QOR WRONGARGS");
}

// The steps build on one another: later ones use the files and directories left by earlier ones,
// so their order matters.
TEST_F(FsTest, MkdirDeleteCopyRename) {
    // mkdir makes parents and accepts existing directories.
    Ok("file mkdir a/b/c a/b");
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
    WriteFile(dir / "plain", "p");
    // The message names plain, the component that blocks the way, not the full path that was asked
    // for.
    Fails("file mkdir plain/sub", "can't create directory \"plain\": file already exists",
	    "POSIX EEXIST {file already exists}");

    // copy into a directory, over a file only with -force.
    WriteFile(dir / "src", "data");
    Ok("file copy src a");
    EXPECT_EQ(ReadFile(dir / "a" / "src"), "data");
    Fails("file copy src a/src", "error copying \"src\" to \"a/src\": file already exists",
	    "POSIX EEXIST {file already exists}");
    // The new content lets the check after the forced copy tell a real overwrite from an untouched
    // file.
    WriteFile(dir / "src", "new");
    Ok("file copy -force src a/src");
    EXPECT_EQ(ReadFile(dir / "a" / "src"), "new");
    Fails("file copy nope x", "error copying \"nope\": no such file or directory",
	    "POSIX ENOENT {no such file or directory}");
    // Several sources need an existing directory as their target, and x doesn't exist.
    Fails("file copy src plain x", "error copying: target \"x\" is not a directory",
	    "POSIX ENOTDIR {not a directory}");
    // a whole tree, with a link kept as a link.
    fs::create_symlink("src", dir / "a" / "lnk");
    // Since tree doesn't exist yet, it becomes the copy of a itself. Had it been an existing
    // directory, the copy would have landed inside it.
    Ok("file copy a tree");
    EXPECT_EQ(ReadFile(dir / "tree" / "src"), "new");
    EXPECT_TRUE(fs::is_symlink(dir / "tree" / "lnk"));
    EXPECT_TRUE(fs::is_directory(dir / "tree" / "b" / "c"));

    // rename, into a directory, and refusing to clobber.
    Ok("file rename src moved");
    EXPECT_FALSE(fs::exists(dir / "src"));
    Ok("file rename moved plain2");
    WriteFile(dir / "other", "o");
    Fails("file rename other plain2",
	    "error renaming \"other\" to \"plain2\": file already exists",
	    "POSIX EEXIST {file already exists}");
    Ok("file rename -force other plain2");
    EXPECT_EQ(ReadFile(dir / "plain2"), "o");
    Ok("file rename plain2 a");
    EXPECT_TRUE(fs::exists(dir / "a" / "plain2"));
    Fails("file rename -bogus a b", "bad option \"-bogus\": must be -force or --",
	    "");

    // delete: missing names are fine, full directories need -force.
    Ok("file delete nope");
    Fails("file delete a", "error deleting \"a\": directory not empty",
	    "POSIX ENOTEMPTY {directory not empty}");
    Ok("file delete -force a tree plain");
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_FALSE(fs::exists(dir / "tree"));
    // -- ends the options.
    WriteFile(dir / "-force", "x");
    Ok("file delete -- -force");
    EXPECT_FALSE(fs::exists(dir / "-force"));
}

TEST_F(FsTest, DeleteReportsAnUnremovableEntry) {
    // The super-user may delete from a directory without write permission, so the expected failure
    // would not occur.
    if (geteuid() == 0) {
	GTEST_SKIP() << "permissions do not bind the super-user";
    }
    fs::create_directory(dir / "locked");
    WriteFile(dir / "locked" / "f", "x");
    // Removing a name needs write permission on the containing directory. The permissions of f
    // itself play no part.
    chmod((dir / "locked").c_str(), 0500);
    Fails("file delete locked/f", "error deleting \"locked/f\": permission denied",
	    "POSIX EACCES {permission denied}");
    // Restores write access, without which the cleanup after the test could not remove f.
    chmod((dir / "locked").c_str(), 0700);
}

TEST_F(FsTest, LinksAndTempfiles) {
    WriteFile(dir / "target", "t");
    // The link's name comes first and its target second. The target text is stored as given, so
    // the link reads back as the relative "target".
    EXPECT_EQ(Ok("file link -symbolic sl target"), "target");
    EXPECT_EQ(fs::read_symlink(dir / "sl"), "target");
    EXPECT_EQ(Ok("file link -hard hl target"), "target");
    // A hard link is a second name for the same file, so the count is the original plus hl.
    EXPECT_EQ(fs::hard_link_count(dir / "target"), 2u);
    Fails("file link sl target",
	    "could not create new link \"sl\": that path already exists",
	    "POSIX EEXIST {file already exists}");
    Fails("file link new missing",
	    "could not create new link \"new\" since target \"missing\" doesn't exist",
	    "POSIX ENOENT {no such file or directory}");

    // The template's last part is divided at its extension: the generated name starts with pre,
    // ends in .txt and has the unique part between. The command returns the channel and stores the
    // path in the variable name.
    std::string chan = Ok("file tempfile name " + dir.string() + "/pre.txt");
    EXPECT_EQ(chan.rfind("file", 0), 0u) << chan;
    std::string name = Qor_GetVar(interp, "name", 0);
    EXPECT_EQ(name.rfind((dir / "pre").string(), 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".txt");
    EXPECT_TRUE(fs::exists(name));
    // The descriptor is not inherited by children.
    ClientData h;
    Qor_Channel c = Qor_GetChannel(interp, chan.c_str(), nullptr);
    ASSERT_NE(c, nullptr);
    // On Unix the handle is the file descriptor carried in a pointer-sized value, hence the cast
    // back to an integer below.
    ASSERT_EQ(Qor_GetChannelHandle(c, WRITABLE, &h), QOR_OK);
    int fd = (int) reinterpret_cast<std::intptr_t>(h);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

// ---------------------------------------------------------------------
// glob.

TEST_F(FsTest, GlobPatternsAndOptions) {
    for (const char *f : {"a.c", "b.c", "c.h", ".hidden", "sub/x.c", "sub/y.h",
	    "sub/deep/z.c"}) {
	// For names in the top directory the parent already exists, and create_directories accepts
	// that.
	fs::create_directories((dir / f).parent_path());
	WriteFile(dir / f, "x");
    }
    fs::create_symlink("a.c", dir / "ln");
    // Alternatives are reported in pattern order, so *.h before *.c puts c.h first. The outer
    // braces in such rows are script quoting, and in {[ab].c} they stop the script from running ab
    // as a command. Type f follows the link ln and type l reports it as a link. A trailing slash
    // selects directories only. One matching pattern is enough for success, so a.c alone satisfies
    // the row with nope.c.
    struct Row { const char *script, *expected; } rows[] = {
	{"glob *.c", "a.c b.c"},
	{"glob {{*.h,*.c}}", "c.h a.c b.c"},
	{"glob *.{c,h}", "a.c b.c c.h"},
	{"glob .*", ".hidden"},
	{"glob -types d *", "sub"},
	{"glob -types f *", "a.c b.c c.h ln"},
	{"glob -types l *", "ln"},
	{"glob */*.c", "sub/x.c"},
	{"glob */*/*", "sub/deep/z.c"},
	{"glob sub/*", "sub/deep sub/x.c sub/y.h"},
	{"glob -directory sub *.h", "sub/y.h"},
	{"glob -tails -directory sub *", "deep x.c y.h"},
	{"glob -path sub/x *", "sub/x.c"},
	{"glob -tails -path sub/ *.h", "y.h"},
	{"glob -join sub deep *.c", "sub/deep/z.c"},
	{"glob -nocomplain *.zzz", ""},
	{"glob a.c nope.c", "a.c"},
	{"glob {[ab].c}", "a.c b.c"},
	{"glob sub/", "sub/"},
	{"glob */", "sub/"},
	{"glob -- -x a.c", "a.c"},
    };
    for (const Row &r : rows) {
	int code = Eval(r.script);
	EXPECT_EQ(code, QOR_OK) << r.script << " -> " << Result();
	EXPECT_EQ(Result(), r.expected) << r.script;
    }
    EXPECT_EQ(Ok("glob " + dir.string() + "/*.h"), (dir / "c.h").string());
    Fails("glob *.zzz", "no files matched glob pattern \"*.zzz\"",
	    "QOR OPERATION GLOB NOMATCH");
    Fails("glob *.zzz *.yyy", "no files matched glob patterns \"*.zzz *.yyy\"",
	    "QOR OPERATION GLOB NOMATCH");
    // The backslash keeps the script parser from treating the brace as quoting, so glob itself
    // receives it and has to notice the imbalance.
    Fails("glob \\{a,b", "unmatched open-brace in file name",
	    "QOR OPERATION GLOB BALANCE");
    Fails("glob a\\}", "unmatched close-brace in file name",
	    "QOR OPERATION GLOB BALANCE");
    // Small patterns that ask for unbounded work fail or stay bounded.
    std::string many = "glob -nocomplain ";
    // Each group doubles the number of patterns, so 20 of them would expand to 2^20, or 1,048,576.
    // The limit is an error even with -nocomplain, which only excuses an empty match.
    for (int i = 0; i < 20; i++) {
	many += "\\{a,b\\}";
    }
    Fails(many, "too many alternatives in braces of file name",
	    "QOR OPERATION GLOB LIMIT");
    std::string deep = "glob -nocomplain ";
    // A pattern 100,000 directories deep must return normally with no matches, since x doesn't
    // exist.
    for (int i = 0; i < 100000; i++) {
	deep += "x/";
    }
    EXPECT_EQ(Ok(deep + "*"), "");
    std::string nestedPattern;
    // Nesting 5,000 braces around one alternative still means just "a". No such file exists, so
    // the result is empty. The case exercises depth where the previous brace case exercised
    // breadth.
    for (int i = 0; i < 5000; i++) {
	nestedPattern += "\\{";
    }
    nestedPattern += "a";
    for (int i = 0; i < 5000; i++) {
	nestedPattern += "\\}";
    }
    EXPECT_EQ(Ok("glob -nocomplain " + nestedPattern), "");
    Fails("glob -types q *", "bad argument to \"-types\": q", "QOR ARGUMENT BAD");
    Fails("glob -tails *", "\"-tails\" must be used with either \"-directory\" or \"-path\"",
	    "QOR OPERATION GLOB BADOPTIONCOMBINATION");
    Fails("glob -directory a -path b *",
	    "\"-directory\" and \"-path\" cannot both be specified",
	    "QOR OPERATION GLOB BADOPTIONCOMBINATION");
    Fails("glob -directory", "missing argument to \"-directory\"", "QOR ARGUMENT MISSING");
    Fails("glob", "wrong # args: should be \"glob ?switches? name ?name ...?\"",
	    "QOR WRONGARGS");
    Fails("glob -bogus x", "bad option \"-bogus\": must be -directory, -join, "
	    "-nocomplain, -path, -tails, -types, or --", "");
}

// ---------------------------------------------------------------------
// Script files.

// The script file the interpreter has installed right now.
int ScriptFileCmd(ClientData, Qor_Interp *interp, int, Qor_Obj *const[]) {
    // The field is null when no script file is running, and the command then returns an empty
    // value.
    Qor_Obj *f = AsInterp(interp)->scriptFile;
    Qor_SetObjResult(interp, f ? f : Qor_NewObj());
    return QOR_OK;
}

TEST_F(FsTest, SourceRunsTheFileAtTheCurrentLevel) {
    Qor_CreateObjCommand(interp, "scriptfile", ScriptFileCmd, nullptr, nullptr);
    // y captures the name exactly as it was given to source, not a normalised path. The result of
    // source is that of the last command, here 2.
    WriteFile(dir / "s.qor", "set x 1\nset y [scriptfile]\nset x 2");
    EXPECT_EQ(Ok("source s.qor"), "2");
    EXPECT_STREQ(Qor_GetVar(interp, "x", 0), "2");
    EXPECT_STREQ(Qor_GetVar(interp, "y", 0), "s.qor");
    // A nested source sees its own name, and the outer one comes back.
    WriteFile(dir / "outer.qor", "source s.qor\nscriptfile");
    // The final command of outer.qor runs after s.qor has finished, so it shows that the outer
    // name was put back.
    EXPECT_EQ(Ok("source outer.qor"), "outer.qor");
    EXPECT_STREQ(Qor_GetVar(interp, "y", 0), "s.qor");
    // A byte-order mark is dropped; Ctrl-Z ends the script.
    WriteFile(dir / "bom.qor", "\xEF\xBB\xBFset z bom");
    EXPECT_EQ(Ok("source -encoding utf-8 bom.qor"), "bom");
    EXPECT_EQ(Ok("source bom.qor"), "bom");
    // Dropping the mark must leave the rest as UTF-8: the two bytes after it are one character and
    // come back unchanged.
    WriteFile(dir / "bom2.qor", "\xEF\xBB\xBFset z \xC3\xA9");
    EXPECT_EQ(Ok("source bom2.qor"), "\xC3\xA9");
    // A hex escape in C++ takes as many hex digits as follow it. It ends at \x1a only because the
    // next letter, s, isn't one; a command starting with a to f would need a split literal.
    WriteFile(dir / "eof.qor", "set w before\x1aset w after");
    EXPECT_EQ(Ok("source eof.qor"), "before");
    // return at the top of the file ends it with that value.
    WriteFile(dir / "ret.qor", "set r 1\nreturn early\nset r 2");
    EXPECT_EQ(Ok("source ret.qor"), "early");
    // r is still 1, so the line after return never ran. The return itself is absorbed by source,
    // which completes normally.
    EXPECT_STREQ(Qor_GetVar(interp, "r", 0), "1");
    // -encoding reads the file through that encoding.
    WriteFile(dir / "latin.qor", "set e \xE9");
    // The single byte E9 is é in ISO 8859-1, and the interpreter holds it as the two UTF-8 bytes
    // C3 A9.
    EXPECT_EQ(Ok("source -encoding iso8859-1 latin.qor"), "\xC3\xA9");
    // The script file is installed while it runs and restored after.
    EXPECT_EQ(AsInterp(interp)->scriptFile, nullptr);
    Qor_Obj *pathPtr = Qor_NewStringObj("s.qor", -1);
    Qor_IncrRefCount(pathPtr);
    EXPECT_EQ(Qor_FSEvalFileEx(interp, pathPtr, nullptr), QOR_OK);
    EXPECT_EQ(Result(), "2");
    Qor_DecrRefCount(pathPtr);
    EXPECT_EQ(Qor_EvalFile(interp, "ret.qor"), QOR_OK);
    EXPECT_EQ(Result(), "early");
}

TEST_F(FsTest, SourceErrorsNameTheFileAndLine) {
    WriteFile(dir / "bad.qor", "set a 1\n\nerror oops");
    EXPECT_EQ(Eval("source bad.qor"), QOR_ERROR);
    EXPECT_EQ(Result(), "oops");
    std::string info = Qor_GetVar(interp, "errorInfo", 0);
    EXPECT_NE(info.find("\n    (file \"bad.qor\" line 3)"), std::string::npos) << info;

    // The relative name is 160 + 6 = 166 bytes long, above the 150 that the error trace shows. The
    // expected text is therefore the first 150 bytes, all of them n, followed by three dots.
    std::string longName(160, 'n');
    fs::create_directory(dir / longName);
    WriteFile(dir / longName / "e.qor", "error deep");
    std::string rel = longName + "/e.qor";
    EXPECT_EQ(Eval("source " + rel), QOR_ERROR);
    info = Qor_GetVar(interp, "errorInfo", 0);
    EXPECT_NE(info.find("(file \"" + rel.substr(0, 150) + "...\" line 1)"),
	    std::string::npos) << info;

    Fails("source nope.qor", "couldn't read file \"nope.qor\": no such file or directory",
	    "POSIX ENOENT {no such file or directory}");
    Fails("source", "wrong # args: should be \"source ?-encoding name? fileName\"",
	    "QOR WRONGARGS");
    // The option must be written in full: the abbreviation -enc is rejected before the file is
    // looked for.
    Fails("source -enc x y", "bad option \"-enc\": must be -encoding", "");
    Fails("source -encoding nosuchenc bad.qor", "unknown encoding \"nosuchenc\"", "");
}

}  // namespace
