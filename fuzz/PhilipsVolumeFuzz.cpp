// Places arbitrary bytes into the private elements of a Philips 3D recording
// (entry counts, header tables and chunk blocks of the volume and the ECG
// block) and runs the scanline handler's table reading, chunk walk,
// decompression, dimension estimate, cropping and ECG reading on them. It
// must refuse or load without crashing, leaking or reading out of bounds.
//
// Input: six fields, each a little-endian uint16 length and that many bytes:
// volume count text, volume header table, volume chunk block, ECG count
// text, ECG header table, ECG chunk block. Seeds of a well-formed recording
// are written by LLVMFuzzerInitialize into the first corpus folder named on
// the command line when it is empty.
#include "sdk/core/Log.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/VitalsDataComponent.h"
#include "tools/phantom/PhilipsVolumeWriter.h"
#include "us/dicom/PhilipsScanlineVolumeDatasetHandler.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Talvoren::Tools::PhilipsVolumeWriter;
using Handler = Talvoren::US::PhilipsScanlineVolumeDatasetHandler;

void appendField(std::vector<uint8_t>& out, const std::vector<uint8_t>& field)
{
	const size_t n = std::min<size_t>(field.size(), 0xffff);
	out.push_back(static_cast<uint8_t>(n & 0xff));
	out.push_back(static_cast<uint8_t>(n >> 8));
	out.insert(out.end(), field.begin(), field.begin() + static_cast<std::ptrdiff_t>(n));
}

std::vector<uint8_t> text(const std::string& s)
{
	return std::vector<uint8_t>(s.begin(), s.end());
}

/// Two 16 x 12 x 8 volumes (short headers) and three ECG samples (long ones).
std::vector<uint8_t> seed(bool longVolumeHeaders)
{
	std::vector<std::vector<uint8_t>> volumes(2, std::vector<uint8_t>(16 * 12 * 8));
	for (size_t v = 0; v < volumes.size(); ++v)
		for (size_t i = 0; i < volumes[v].size(); ++i)
			volumes[v][i] = static_cast<uint8_t>(1 + (i % 16) * 7 + (i / 192) * 3 + v);
	const auto block = PhilipsVolumeWriter::makeBlock(PhilipsVolumeWriter::volumeEntries(volumes, {0, 1000}), longVolumeHeaders);
	const auto ecg = PhilipsVolumeWriter::makeBlock(PhilipsVolumeWriter::ecgEntries({1, 2, 3}, {60, 60, 61}, {0, 10, 20}), true);
	std::vector<uint8_t> out;
	for (const auto& field : {text(block.count), block.headers, block.chunks, text(ecg.count), ecg.headers, ecg.chunks})
		appendField(out, field);
	return out;
}

}    // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
	Talvoren::Log::setConsoleLevel(Talvoren::Log::Fatal);
	for (int i = 1; i < *argc; ++i)
	{
		const std::string arg = (*argv)[i];
		if (arg.empty() || arg[0] == '-')
			continue;
		std::error_code ec;
		if (!std::filesystem::is_directory(arg, ec) || !std::filesystem::is_empty(arg, ec))
			break;
		for (bool longHeaders : {false, true})
		{
			const auto bytes = seed(longHeaders);
			std::ofstream(std::filesystem::path(arg) / (longHeaders ? "seed-long" : "seed-short"), std::ios::binary)
				.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
		}
		break;
	}
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	std::vector<std::vector<uint8_t>> fields;
	size_t at = 0;
	while (fields.size() < 6)
	{
		if (at + 2 > size)
			return 0;
		const size_t n = size_t(data[at]) | size_t(data[at + 1]) << 8;
		at += 2;
		if (at + n > size)
			return 0;
		fields.emplace_back(data + at, data + at + n);
		at += n;
	}
	try
	{
		DcmDataset dataset;
		for (int block = 0; block < 2; ++block)
		{
			PhilipsVolumeWriter::Block b;
			b.count.assign(fields[3 * block].begin(), fields[3 * block].end());
			b.headers = fields[3 * block + 1];
			b.chunks = fields[3 * block + 2];
			PhilipsVolumeWriter::addBlock(dataset, block == 0 ? Handler::volumeDataType : Handler::physioDataType, b);
		}
		PhilipsVolumeWriter::Geometry geometry;
		geometry.end = 100.0;
		geometry.lateral1 = 0.5;
		PhilipsVolumeWriter::addGeometry(dataset, geometry);
		auto set = Handler::loadScanlineVolumes(dataset, nullptr);
		auto ecg = Handler::loadEcgSignal(dataset);
		(void)set;
		(void)ecg;
	}
	catch (const std::runtime_error&)
	{
		// DCMTK refusing a value the writer puts (a count text that is no IS).
	}
	return 0;
}
