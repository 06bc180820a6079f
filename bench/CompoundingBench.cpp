// Freehand compounding on the GPU (direct and backward reconstruction) and,
// as a user runs it, as one whole `talvoren run US.GlSweepCompounding`
// process on a saved sweep, stage by stage (the host's and the compounding's
// diagnostics), with its CPU time and peak memory; and
// in the same run, by a simple nearest-neighbour forward splat on the CPU
// (OpenMP over frames), on two sweeps: 300 synthetic frames of 512 x 512 at
// 0.3 mm voxels, and a 210-frame sweep made of the sample recording
// SpinePhantomFreehand (21 frames of 820 x 616) laid ten times one after the
// other along its path, at 0.5 mm voxels. Each reports frames/s and output
// voxels/s, so the figures compare directly.
#include "bench/BenchShaderSources.h"
#include "sdk/core/Properties.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/ShaderSources.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/DataIO.h"
#include "sdk/lib/TalvorenFile.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "tests/us/compounding/SpinePhantomRecording.h"
#include "us/compounding/GlSweepCompounding.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/SweepDataComponents.h"
#include "us/sweep/SweepTalvorenFilePlugin.h"
#include "us/sweep/UltrasoundSweep.h"

#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

constexpr int kSize = 512;
constexpr int kFrames = 300;
constexpr double kPixel = 0.15;    // 76.8 mm frames
constexpr double kStep = 0.3;      // mm between frames
constexpr double kSpacing = 0.3;

Eigen::Matrix4d framePose(int i)
{
	// A gentle arc: 10 degrees of tilt over the sweep.
	const double angle = (10.0 * i / kFrames) * M_PI / 180.0;
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.block<3, 3>(0, 0) = Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitX()).toRotationMatrix();
	m.block<3, 1>(0, 3) = Eigen::Vector3d(0.0, 0.0, kStep * i);
	return m;
}

std::unique_ptr<UltrasoundSweep> makeSweep()
{
	auto sweep = std::make_unique<UltrasoundSweep>();
	auto tracking = std::make_unique<TrackingSequence>();
	for (int i = 0; i < kFrames; ++i)
	{
		ImageDescriptor desc(5121, kSize, kSize, 1, 1);
		desc.setSpacing(Eigen::Vector3d(kPixel, kPixel, 1.0), true);
		auto image = std::make_shared<TypedImage<uint8_t>>(desc);
		for (int y = 0; y < kSize; ++y)
			for (int x = 0; x < kSize; ++x)
				image->pointer()[y * kSize + x] = static_cast<uint8_t>((x * 7 + y * 3 + i) & 0xff);
		sweep->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image)));
		tracking->add(framePose(i));
	}
	sweep->addTracking(std::move(tracking));
	auto fan = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
	fan->setOffset(Eigen::Vector2d(0.5 * (kSize - 1), -0.5));
	fan->setWidth(kSize);
	fan->setDepth(kSize);
	sweep->setFrameGeometry(std::move(fan));
	return sweep;
}

UltrasoundSweep& sharedSweep()
{
	static std::unique_ptr<UltrasoundSweep> sweep = makeSweep();
	return *sweep;
}

// The 210-frame sweep: SpinePhantomFreehand ten times, each copy moved on by
// the recording's length along its path, with frames of its own (copies of
// the pixels), tracked by index in world coordinates. Null without the
// sample file (TALVOREN_SAMPLE_DATA, else ../shared/data beside the checkout).
std::unique_ptr<UltrasoundSweep> makeSpineSweep()
{
	const char* folder = std::getenv("TALVOREN_SAMPLE_DATA");
	const std::filesystem::path data = folder && *folder ? std::filesystem::path(folder)
	                                                     : std::filesystem::path(TALVOREN_SOURCE_DIR) / ".." / "shared" / "data";
	const std::filesystem::path file = data / "tracked-us" / "SpinePhantomFreehand.igs.mha";
	if (!std::filesystem::exists(file))
		return nullptr;
	auto recording = US::Test::importSpinePhantom(file);
	if (!recording || recording->size() < 2)
		return nullptr;
	const int n = recording->size();
	const Eigen::Vector3d first = recording->matrix(0).block<3, 1>(0, 3);
	const Eigen::Vector3d last = recording->matrix(n - 1).block<3, 1>(0, 3);
	const Eigen::Vector3d onward = (last - first) * static_cast<double>(n) / static_cast<double>(n - 1);
	auto sweep = std::make_unique<UltrasoundSweep>();
	auto tracking = std::make_unique<TrackingSequence>();
	for (int copy = 0; copy < 10; ++copy)
		for (int i = 0; i < n; ++i)
		{
			const TypedImage<uint8_t>* pixels = recording->typed(i);
			sweep->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(std::make_shared<TypedImage<uint8_t>>(*pixels))));
			Eigen::Matrix4d m = recording->matrix(i);
			m.block<3, 1>(0, 3) += copy * onward;
			tracking->add(m);
		}
	sweep->addTracking(std::move(tracking));
	return sweep;
}

UltrasoundSweep* spineSweep()
{
	static std::unique_ptr<UltrasoundSweep> sweep = makeSpineSweep();
	return sweep.get();
}

std::filesystem::path sampleFolder()
{
	const char* folder = std::getenv("TALVOREN_SAMPLE_DATA");
	return folder && *folder ? std::filesystem::path(folder) : std::filesystem::path(TALVOREN_SOURCE_DIR) / ".." / "shared" / "data";
}

// The saved sweeps a user compounds: SpinePhantomFreehand's 21 frames ten
// times over (the same poses, the timestamps going on), NwirePhantomFreehand
// and SpinePhantomFreehand, each imported with its calibration by the host
// itself, as a user does; and Spine x 10 saved again with its blocks
// compressed, whose frames a run decompresses one by one on their way to
// the GPU.
struct SavedSweep
{
	const char* name;
	const char* recording;
	int repeats;
	Eigen::Matrix4d pixelToProbe;    // the recording's Image->Probe calibration, pixel (i, j) as (i, j, 0)
	int compressedFrom = -1;         // the saved sweep this one is a compressed copy of
};

Eigen::Matrix4d calibrationRows(std::initializer_list<double> values)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	auto v = values.begin();
	for (int r = 0; r < 3; ++r)
		for (int c = 0; c < 4; ++c)
			m(r, c) = *v++;
	return m;
}

const std::vector<SavedSweep>& savedSweeps()
{
	static const std::vector<SavedSweep> table = {
		{"Spine x 10", "SpinePhantomFreehand.igs.mha", 10, US::Test::spinePhantomPixelToProbe()},
		{"N-wire", "NwirePhantomFreehand.igs.mha", 1,
		 calibrationRows({-0.0094, -0.0739, -0.0028, -103.5322, 0.0774, -0.0076, -0.0049, -43.1227, 0.0046, -0.0032, 0.0760, -93.3})},
		{"Spine", "SpinePhantomFreehand.igs.mha", 1, US::Test::spinePhantomPixelToProbe()},
		{"Spine x 10 compressed", "SpinePhantomFreehand.igs.mha", 10, US::Test::spinePhantomPixelToProbe(), 0},
	};
	return table;
}

// The run's scratch folder (saved sweeps of some 170 MB), removed when the
// program ends.
struct CompoundingBenchFolder
{
	std::filesystem::path path;
	CompoundingBenchFolder()
	{
		std::string pattern = (std::filesystem::temp_directory_path() / "talvoren-compounding-XXXXXX").string();
		if (mkdtemp(pattern.data()))
			path = pattern;
	}
	~CompoundingBenchFolder()
	{
		std::error_code ignored;
		if (!path.empty())
			std::filesystem::remove_all(path, ignored);
	}
};

std::filesystem::path benchFolder()
{
	static const CompoundingBenchFolder folder;
	return folder.path;
}

std::filesystem::path hostProgram()
{
	return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "talvoren";
}

// The recording with its frames `repeats` times over, uncompressed: every
// per-frame field copied under the new frame's number, the timestamps of
// each repetition moved on by the recording's length and one frame interval.
bool writeRepeatedRecording(const std::filesystem::path& source, const std::filesystem::path& target, int repeats)
{
	std::ifstream in(source, std::ios::binary);
	const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	const std::string marker = "ElementDataFile = LOCAL\n";
	const size_t cut = all.find(marker);
	if (cut == std::string::npos)
		return false;
	std::istringstream header(all.substr(0, cut));
	std::map<std::string, std::string> fields;
	std::vector<std::pair<std::string, std::string>> lines;
	std::map<int, std::vector<std::pair<std::string, std::string>>> frames;
	const std::regex frameField(R"(Seq_Frame(\d+)_(.*))");
	for (std::string line; std::getline(header, line);)
	{
		const size_t eq = line.find(" = ");
		if (eq == std::string::npos)
			continue;
		std::string key = line.substr(0, eq), value = line.substr(eq + 3);
		while (!value.empty() && value.back() == ' ')
			value.pop_back();
		fields[key] = value;
		std::smatch m;
		if (std::regex_match(key, m, frameField))
			frames[std::stoi(m[1])].emplace_back(m[2], value);
		else
			lines.emplace_back(key, value);
	}
	int w = 0, h = 0, n = 0;
	std::istringstream(fields["DimSize"]) >> w >> h >> n;
	if (w <= 0 || h <= 0 || n < 2 || static_cast<int>(frames.size()) != n)
		return false;
	std::vector<unsigned char> pixels(static_cast<size_t>(w) * h * n);
	if (fields["CompressedData"] == "True")
	{
		uLongf size = static_cast<uLongf>(pixels.size());
		if (uncompress(pixels.data(), &size, reinterpret_cast<const Bytef*>(all.data() + cut + marker.size()), all.size() - cut - marker.size()) != Z_OK ||
		    size != pixels.size())
			return false;
	}
	else if (all.size() - cut - marker.size() >= pixels.size())
		std::memcpy(pixels.data(), all.data() + cut + marker.size(), pixels.size());
	else
		return false;
	auto timestamp = [&](int i) {
		for (const auto& [key, value] : frames[i])
			if (key == "Timestamp")
				return std::stod(value);
		return 0.0;
	};
	const double period = (timestamp(n - 1) - timestamp(0)) * n / (n - 1);
	std::ofstream out(target, std::ios::binary);
	for (const auto& [key, value] : lines)
	{
		if (key == "CompressedDataSize")
			continue;
		if (key == "CompressedData")
			out << "CompressedData = False\n";
		else if (key == "DimSize")
			out << fmt::format("DimSize = {} {} {}\n", w, h, n * repeats);
		else
			out << key << " = " << value << "\n";
	}
	for (int copy = 0; copy < repeats; ++copy)
		for (int i = 0; i < n; ++i)
			for (const auto& [key, value] : frames[i])
				out << fmt::format("Seq_Frame{:04d}_{} = {}\n", copy * n + i, key,
				                   key == "Timestamp" ? fmt::format("{:.6f}", std::stod(value) + copy * period) : value);
	out << marker;
	for (int copy = 0; copy < repeats; ++copy)
		out.write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
	return static_cast<bool>(out);
}

// Runs a program, standard error into a file; its exit status, wall time
// and the CPU time and peak memory the kernel counted.
struct ProcessRun
{
	int status = -1;
	double wallMs = 0.0;
	double cpuMs = 0.0;
	double peakMiB = 0.0;
};

ProcessRun runProcess(const std::vector<std::string>& arguments, const std::filesystem::path& errors, bool diagnostics)
{
	ProcessRun run;
	const auto start = std::chrono::steady_clock::now();
	const pid_t pid = fork();
	if (pid == 0)
	{
		std::FILE* err = std::fopen(errors.c_str(), "w");
		if (err)
			dup2(fileno(err), 2);
		std::FILE* devnull = std::fopen("/dev/null", "w");
		if (devnull)
			dup2(fileno(devnull), 1);
		if (diagnostics)
			setenv("TALVOREN_LOG_LEVEL", "1", 1);
		std::vector<char*> argv;
		for (const std::string& a : arguments)
			argv.push_back(const_cast<char*>(a.c_str()));
		argv.push_back(nullptr);
		execv(argv[0], argv.data());
		_exit(127);
	}
	if (pid < 0)
		return run;
	int status = 0;
	rusage usage{};
	wait4(pid, &status, 0, &usage);
	run.wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
	run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	run.cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
	run.peakMiB = usage.ru_maxrss / 1024.0;
	return run;
}

std::unique_ptr<OwningDataList> loadSaved(const std::filesystem::path& file);

// The saved sweep's file, made once per run; empty without the sample file.
std::filesystem::path savedSweepFile(int which)
{
	static std::map<int, std::filesystem::path> made;
	if (auto it = made.find(which); it != made.end())
		return it->second;
	const SavedSweep& sweep = savedSweeps()[static_cast<size_t>(which)];
	if (sweep.compressedFrom >= 0)
	{
		std::filesystem::path target;
		if (auto loaded = loadSaved(savedSweepFile(sweep.compressedFrom)); loaded && !loaded->empty())
		{
			target = benchFolder() / fmt::format("sweep-{}.tvf", which);
			TalvorenFile out(target);
			out.setCompressionOptions(TalvorenFile::Zstd | TalvorenFile::CompressBlocks, 1);
			if (!out.save(*loaded))
				target.clear();
		}
		return made[which] = target;
	}
	std::filesystem::path& file = made[which];
	const std::filesystem::path recording = sampleFolder() / "tracked-us" / sweep.recording;
	if (!std::filesystem::exists(recording) || benchFolder().empty())
		return file;
	std::filesystem::path source = recording;
	if (sweep.repeats > 1)
	{
		source = benchFolder() / fmt::format("repeated-{}.igs.mha", which);
		if (!writeRepeatedRecording(recording, source, sweep.repeats))
			return file;
	}
	// The calibration for image coordinates (millimetres about the frame
	// centre): the pixel size moves into the frames' spacing.
	const Eigen::Matrix4d& p = sweep.pixelToProbe;
	const Eigen::Vector2d pixel(p.block<3, 1>(0, 0).norm(), p.block<3, 1>(0, 1).norm());
	Eigen::Matrix4d c = Eigen::Matrix4d::Identity();
	c.block<3, 1>(0, 0) = p.block<3, 1>(0, 0) / pixel.x();
	c.block<3, 1>(0, 1) = p.block<3, 1>(0, 1) / pixel.y();
	c.block<3, 1>(0, 2) = p.block<3, 1>(0, 2).normalized();
	c.col(3) = p * Eigen::Vector4d(0.5 * (US::Test::kSpinePhantomWidth - 1), 0.5 * (US::Test::kSpinePhantomHeight - 1), 0.0, 1.0);
	std::vector<std::string> values;
	for (int r = 0; r < 4; ++r)
		for (int k = 0; k < 4; ++k)
			values.push_back(fmt::format("{:.10g}", c(r, k)));
	const std::filesystem::path target = benchFolder() / fmt::format("sweep-{}.tvf", which);
	const ProcessRun import = runProcess({hostProgram().string(), "run", "US.FreehandUSFileIo", "--set", "location=" + source.string(), "--set",
	                                      fmt::format("calibration={}", fmt::join(values, " ")), "--set",
	                                      fmt::format("sizeX={:.10g}", US::Test::kSpinePhantomWidth * pixel.x()), "--set",
	                                      fmt::format("sizeY={:.10g}", US::Test::kSpinePhantomHeight * pixel.y()), "-o", target.string()},
	                                     benchFolder() / "import.err", false);
	if (source != recording)
		std::filesystem::remove(source);
	if (import.status == 0)
		file = target;
	return file;
}

// One whole compounding process per iteration: its wall and CPU time as
// the kernel counted them, its peak memory and each stage's wall time from
// the diagnostics of the last iteration (the stages between the host's
// "creating and configuring" and "computing" are the compounding's own and
// the OpenGL context's, made when the compounding first asks for it; the
// host's "computing" holds them). "exit" is what passed after the last stage.
void BM_CompoundingProcess(benchmark::State& state)
{
	const int which = static_cast<int>(state.range(0));
	const int mode = static_cast<int>(state.range(1));
	const std::filesystem::path input = savedSweepFile(which);
	if (input.empty() || !std::filesystem::exists(hostProgram()))
	{
		state.SkipWithError("The sample recording or the talvoren program beside this one is missing.");
		return;
	}
	state.SetLabel(savedSweeps()[static_cast<size_t>(which)].name);
	const std::filesystem::path output = benchFolder() / "volume.mha";
	const std::filesystem::path errors = benchFolder() / "run.err";
	ProcessRun run;
	for (auto _ : state)
	{
		run = runProcess({hostProgram().string(), "run", "US.GlSweepCompounding", "--set", fmt::format("mode={}", mode), "--set", "spacing=0.5",
		                  input.string(), "-o", output.string()},
		                 errors, true);
		if (run.status != 0)
		{
			state.SkipWithError("The compounding process failed.");
			return;
		}
		state.SetIterationTime(run.wallMs / 1000.0);
	}
	std::ifstream log(errors);
	const std::regex stageLine(
	    R"(\] (\w+): stage ([^:]+): ([0-9.]+) ms wall, ([0-9.]+) ms CPU, ([0-9.]+) MiB resident, ([0-9.]+) MiB peak(?: \(([0-9.]+) anonymous, ([0-9.]+) file\), ([0-9]+) page faults)?)");
	double staged = 0.0;
	double peak = 0.0;
	double faults = 0.0;
	double anonymous = 0.0;
	double file = 0.0;
	int index = 0;
	for (std::string line; std::getline(log, line);)
	{
		std::smatch m;
		if (!std::regex_search(line, m, stageLine))
			continue;
		peak = std::max(peak, std::stod(m[6]));
		const double ms = std::stod(m[3]);
		const bool host = m[1] == "Host";
		if (host)
		{
			staged += ms;
			// The stages the host times hold the compounding's own.
			if (m[9].matched)
				faults += std::stod(m[9]);
		}
		if (m[7].matched)
		{
			anonymous = std::stod(m[7]);
			file = std::stod(m[8]);
		}
		++index;
		state.counters[fmt::format("{:02d} {}{} ms", index, host ? "" : "- ", std::string(m[2]))] = ms;
	}
	state.counters["99 exit ms"] = std::max(0.0, run.wallMs - staged);
	state.counters["wall ms"] = run.wallMs;
	// Pages the process was given up to its last stage: on a loaded machine
	// a steadier figure than its times, of which on a virtual machine they
	// are a large part.
	if (faults > 0.0)
		state.counters["page faults"] = faults;
	state.counters["CPU ms"] = run.cpuMs;
	// The process's own high-water mark from its last stage line: the
	// kernel's count for a child starts from this benchmark's resident size
	// when it forked (several hundred MiB of sweeps), which would hide it.
	state.counters["peak MiB"] = peak > 0.0 ? peak : run.peakMiB;
	// Resident at the end, as allocated memory and pages of files (mostly the
	// libraries' code and data, above all the GL driver's compiler).
	if (anonymous > 0.0)
	{
		state.counters["anonymous MiB"] = anonymous;
		state.counters["file MiB"] = file;
	}
	// What the frames and the volume need: the budget is these plus 64 MiB.
	if (auto loaded = loadSaved(input); loaded && !loaded->empty())
		if (auto* set = dynamic_cast<SharedImageSet*>((*loaded)[0]))
			state.counters["frames MiB"] = static_cast<double>(set->size()) * set->img(0)->descriptor().byteSize() / (1024.0 * 1024.0);
	if (auto volume = DataIO::load(output, nullptr); volume && !volume->empty())
		if (auto* set = dynamic_cast<SharedImageSet*>((*volume)[0]))
			state.counters["volume MiB"] = static_cast<double>(set->img(0)->descriptor().byteSize()) / (1024.0 * 1024.0);
	std::error_code ignored;
	std::filesystem::remove(output, ignored);
}

// Sweep 0: the synthetic one at 0.3 mm; 1: the spine sweep at 0.5 mm.
struct BenchSweep
{
	UltrasoundSweep* sweep = nullptr;
	double spacing = 0.0;
};

// A saved sweep as the host reads it, with the plug-in's sweep block and data
// components known.
std::unique_ptr<OwningDataList> loadSaved(const std::filesystem::path& file)
{
	static const bool known = [] {
		TalvorenFile::addPlugin(std::make_unique<SweepTalvorenFilePlugin>());
		registerSweepDataComponents(DataComponentFactory::get());
		return true;
	}();
	(void)known;
	return file.empty() ? nullptr : DataIO::load(file, nullptr);
}

// The saved sweep `which` as the host reads it (2: Spine x 10, 3: N-wire).
UltrasoundSweep* loadedSweep(int which)
{
	static std::map<int, std::unique_ptr<OwningDataList>> loaded;
	auto& list = loaded[which];
	if (!list)
	{
		const std::filesystem::path file = savedSweepFile(which);
		list = loadSaved(file);
	}
	return list && !list->empty() ? dynamic_cast<UltrasoundSweep*>((*list)[0]) : nullptr;
}

BenchSweep benchSweep(int which)
{
	if (which == 0)
		return {&sharedSweep(), kSpacing};
	if (which >= 2)
		return {loadedSweep(which - 2), 0.5};
	return {spineSweep(), 0.5};
}

void BM_Compound(benchmark::State& state)
{
	if (!GL::ContextManager::get().makeCurrent())
	{
		state.SkipWithError("No OpenGL context.");
		return;
	}
	Bench::addPluginShaderSources();
	const BenchSweep bench = benchSweep(static_cast<int>(state.range(0)));
	if (!bench.sweep)
	{
		state.SkipWithError("SpinePhantomFreehand.igs.mha is not in the sample data folder.");
		return;
	}
	// One untimed run first: the frames' GPU cache, kept with the sweep, is
	// then built (it is shared by all modes), as in an application that has
	// shown the sweep before compounding it.
	{
		GlSweepCompounding warmUp(*bench.sweep);
		warmUp.setMode(static_cast<GlSweepCompounding::Mode>(state.range(1)));
		warmUp.setSpacing(bench.spacing);
		warmUp.setVerbose(false);
		warmUp.compute();
	}
	double voxels = 0.0;
	for (auto _ : state)
	{
		GlSweepCompounding algorithm(*bench.sweep);
		algorithm.setMode(static_cast<GlSweepCompounding::Mode>(state.range(1)));
		algorithm.setSpacing(bench.spacing);
		algorithm.setVerbose(false);
		algorithm.compute();
		if (algorithm.status() != Algorithm::Success)
		{
			state.SkipWithError("Compounding failed.");
			return;
		}
		auto volume = algorithm.takeOutput().extractFirstImage();
		// Reading the volume back waits for the GPU to finish.
		std::vector<unsigned char> all(volume->get(0)->gl()->byteSize());
		volume->get(0)->gl()->download(all.data());
		voxels = static_cast<double>(volume->img(0)->descriptor().dimensions().cast<double>().prod());
		benchmark::DoNotOptimize(all.data());
	}
	const double frames = static_cast<double>(bench.sweep->size());
	state.counters["frames/s"] = benchmark::Counter(frames * state.iterations(), benchmark::Counter::kIsRate);
	state.counters["voxels/s"] = benchmark::Counter(voxels * state.iterations(), benchmark::Counter::kIsRate);
	state.counters["voxels"] = voxels;
}

// Each frame pixel goes to its nearest voxel of an axis-aligned box; holes
// stay empty. The simplest forward method, as a yardstick.
void BM_CompoundCpuSplat(benchmark::State& state)
{
	const BenchSweep bench = benchSweep(static_cast<int>(state.range(0)));
	if (!bench.sweep)
	{
		state.SkipWithError("SpinePhantomFreehand.igs.mha is not in the sample data folder.");
		return;
	}
	UltrasoundSweep& sweep = *bench.sweep;
	const double spacing = bench.spacing;
	const int frames = sweep.size();
	const ImageDescriptor& frame = sweep.img(0)->descriptor();
	const int width = frame.width(), height = frame.height();
	const Eigen::Vector2d pixel = frame.spacing().head<2>();
	const Eigen::Vector2d half = 0.5 * Eigen::Vector2d(width - 1, height - 1).cwiseProduct(pixel);
	Eigen::Vector3d lo = Eigen::Vector3d::Constant(1e30), hi = Eigen::Vector3d::Constant(-1e30);
	std::vector<Eigen::Matrix4d> poses;
	for (int i = 0; i < frames; ++i)
	{
		poses.push_back(sweep.matrix(i));
		for (double x : {-half.x(), half.x()})
			for (double y : {-half.y(), half.y()})
			{
				const Eigen::Vector3d p = (poses.back() * Eigen::Vector4d(x, y, 0, 1)).head<3>();
				lo = lo.cwiseMin(p);
				hi = hi.cwiseMax(p);
			}
	}
	const Eigen::Vector3i dims = ((hi - lo) / spacing).array().ceil().cast<int>() + 1;
	const size_t count = static_cast<size_t>(dims.x()) * dims.y() * dims.z();
	std::vector<uint8_t> volume(count);
	for (auto _ : state)
	{
		std::fill(volume.begin(), volume.end(), uint8_t(0));
#pragma omp parallel for schedule(dynamic, 4)
		for (int f = 0; f < frames; ++f)
		{
			const uint8_t* pixels = sweep.typed(f)->pointer();
			const Eigen::Matrix4d& m = poses[static_cast<size_t>(f)];
			const Eigen::Vector3d ex = m.block<3, 1>(0, 0) * pixel.x() / spacing;
			const Eigen::Vector3d ey = m.block<3, 1>(0, 1) * pixel.y() / spacing;
			const Eigen::Vector3d origin = ((m * Eigen::Vector4d(-half.x(), -half.y(), 0, 1)).head<3>() - lo) / spacing;
			for (int y = 0; y < height; ++y)
				for (int x = 0; x < width; ++x)
				{
					const Eigen::Vector3d v = origin + x * ex + y * ey;
					const int i = static_cast<int>(std::lround(v.x())), j = static_cast<int>(std::lround(v.y())),
					          k = static_cast<int>(std::lround(v.z()));
					if (i < 0 || j < 0 || k < 0 || i >= dims.x() || j >= dims.y() || k >= dims.z())
						continue;
					std::atomic_ref<uint8_t>(volume[(static_cast<size_t>(k) * dims.y() + j) * dims.x() + i])
					    .store(pixels[static_cast<size_t>(y) * width + x], std::memory_order_relaxed);
				}
		}
		benchmark::DoNotOptimize(volume.data());
	}
	state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames) * state.iterations(), benchmark::Counter::kIsRate);
	state.counters["voxels/s"] = benchmark::Counter(static_cast<double>(count) * state.iterations(), benchmark::Counter::kIsRate);
	state.counters["voxels"] = static_cast<double>(count);
}

}    // namespace

// sweep 0: 300 synthetic frames at 0.3 mm; sweep 1: SpinePhantomFreehand x 10 (210 frames) laid along its path at 0.5 mm;
// 2 and 3: the saved sweeps Spine x 10 (in place) and N-wire, as the process benchmark reads them.
BENCHMARK(BM_CompoundCpuSplat)->ArgName("sweep")->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// input 0: Spine x 10, 1: N-wire, 2: Spine, 3: Spine x 10 compressed; modes 1 nearest, 0 linear, 8 backward. The time is the median process's wall time
// of five.
BENCHMARK(BM_CompoundingProcess)
    ->ArgNames({"input", "mode"})
    ->ArgsProduct({{0, 1, 2, 3}, {1, 0, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(false);
BENCHMARK(BM_Compound)
    ->ArgNames({"sweep", "mode"})
    ->Args({0, 0})
    ->Args({0, 8})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({1, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

BENCHMARK_MAIN();
