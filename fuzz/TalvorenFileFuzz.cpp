// Feeds arbitrary bytes to the native data file reader, with the plug-in's
// sweep block and data components registered as the host has them: it must
// refuse or load them without crashing, leaking or reading out of bounds.
// The platform's own blocks (image sets, tracking, point clouds) are always
// registered; the seeds hold one of each. The same bytes are read a second
// time as a file whose pixel blocks are mapped (as a command-line run reads
// its inputs), every block however small: both reads must agree on whether
// the file is sound and on every image's pixels.
#include "sdk/core/ByteBufferView.h"
#include "sdk/core/Log.h"
#include "sdk/display/DisplayOptions2d.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TalvorenFile.h"
#include "us/display/SweepDisplayComponents.h"
#include "us/simulation/SimulationDataComponents.h"
#include "us/sweep/SweepDataComponents.h"
#include "us/sweep/SweepTalvorenFilePlugin.h"


#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	Talvoren::Log::setConsoleLevel(Talvoren::Log::Fatal + 1);
	// Files keep display options too: their reading is fuzzed once the
	// display library (which registers them) is loaded.
	(void)Talvoren::DisplayOptions2d().id();
	// Without the sweep reader every sweep block is skipped as unknown, and
	// only the file's framing would be fuzzed.
	Talvoren::TalvorenFile::addPlugin(std::make_unique<Talvoren::US::SweepTalvorenFilePlugin>());
	Talvoren::US::registerSweepDataComponents(Talvoren::DataComponentFactory::get());
	Talvoren::US::registerSweepDisplayComponents(Talvoren::DataComponentFactory::get());
	// Label maps carry the simulation's acoustic parameters.
	Talvoren::US::registerSimulationDataComponents(Talvoren::DataComponentFactory::get());
	return 0;
}

namespace {

// The file the mapped reads go through: in memory, rewritten per input.
int mappedFile()
{
	static const int fd = memfd_create("talvoren-fuzz", MFD_CLOEXEC);
	return fd;
}

bool sameImages(const Talvoren::OwningDataList& a, const Talvoren::OwningDataList& b)
{
	if (a.size() != b.size())
		return false;
	for (int i = 0; i < a.size(); ++i)
	{
		const auto* x = dynamic_cast<const Talvoren::SharedImageSet*>(a[i]);
		const auto* y = dynamic_cast<const Talvoren::SharedImageSet*>(b[i]);
		if (!x != !y)
			return false;
		if (!x)
			continue;
		if (x->size() != y->size())
			return false;
		for (int k = 0; k < x->size(); ++k)
		{
			const Talvoren::MemImage* p = x->get(k)->mem();
			const Talvoren::MemImage* q = y->get(k)->mem();
			if (!p && !q)
				continue;
			if (!p || !q || p->byteSize() != q->byteSize() ||
			    std::memcmp(p->data(), q->data(), static_cast<std::size_t>(p->byteSize())) != 0)
				return false;
		}
	}
	return true;
}

}    // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
	auto list = Talvoren::TalvorenFile::load(Talvoren::ByteBufferView(data, size), -1);

	const int fd = mappedFile();
	if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
		std::abort();
	Talvoren::TalvorenFile::setMapsPixelData(true, 1);
	Talvoren::TalvorenFile file("/proc/self/fd/" + std::to_string(fd));
	auto mapped = file.load();
	Talvoren::TalvorenFile::setMapsPixelData(false);
	if (!list != !mapped)
		std::abort();    // a mapped read judged the file otherwise
	if (list && !sameImages(*list, *mapped))
		std::abort();
	// Writing into mapped pixels stays in memory.
	if (mapped)
		for (Talvoren::Data* d : *mapped)
			if (auto* set = dynamic_cast<Talvoren::SharedImageSet*>(d))
				for (int k = 0; k < set->size(); ++k)
					if (Talvoren::MemImage* m = set->get(k)->mem(); m && m->byteSize() > 0)
						std::memset(m->data(), 0x5a, static_cast<std::size_t>(m->byteSize()));
	mapped.reset();
	std::string back(size, '\0');
	if (size > 0 && (pread(fd, back.data(), size, 0) != static_cast<ssize_t>(size) || std::memcmp(back.data(), data, size) != 0))
		std::abort();
	return 0;
}
