// Runs a fuzz target over every file of the given directories (or files),
// so inputs that once found a fault keep being checked in every build.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static void RunFile(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
	    std::istreambuf_iterator<char>());
    // An exact-size copy so that reads past the end are caught.
    std::vector<uint8_t> data(bytes.begin(), bytes.end());
    LLVMFuzzerTestOneInput(data.data(), data.size());
}

int main(int argc, char **argv)
{
    int count = 0;
    for (int i = 1; i < argc; i++) {
	std::filesystem::path arg(argv[i]);
	if (std::filesystem::is_directory(arg)) {
	    for (auto &entry : std::filesystem::recursive_directory_iterator(arg)) {
		if (entry.is_regular_file()) {
		    RunFile(entry.path());
		    count++;
		}
	    }
	} else if (std::filesystem::exists(arg)) {
	    RunFile(arg);
	    count++;
	}
    }
    std::printf("replayed %d inputs\n", count);
    return 0;
}
