// The codec module: everything that calls the FFmpeg libraries, loaded by
// the platform library at the first video read or write.

#include "sdk/lib/VideoBackend.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <limits>

namespace Talvoren::FFmpegHelper {

namespace {

// Frames larger than this are refused rather than allocated.
constexpr int maximumSide = 16384;

// av_strerror leaves a generic text in the buffer even for a code it does not know, so its result
// needs no check.
std::string avError(int code)
{
	char text[AV_ERROR_MAX_STRING_SIZE] = {};
	av_strerror(code, text, sizeof(text));
	return text;
}

// Owns the FFmpeg objects of one open video. The free functions below accept members that are
// still null, so openState can give up at any step and leave the cleaning up to the destructor.
struct CaptureState
{
	std::string path;
	AVFormatContext* format = nullptr;
	AVCodecContext* codec = nullptr;
	SwsContext* scaler = nullptr;
	AVFrame* frame = nullptr;
	AVPacket* packet = nullptr;
	int stream = -1;
	// Key of the conversion `scaler` was made for: pixel format * 4 + channels; -1 before the
	// first frame.
	int scalerFormat = -1;
	// Set once the file has run out and the decoder has been told so.
	bool drained = false;
	std::int64_t frames = 0;

	~CaptureState()
	{
		sws_freeContext(scaler);
		av_frame_free(&frame);
		av_packet_free(&packet);
		avcodec_free_context(&codec);
		avformat_close_input(&format);
	}
};

// Opens the file and its decoder up to the point where the first packet can be read. Null means
// failure, with the reason in `error`.
std::unique_ptr<CaptureState> openState(const std::string& path, int threads, std::string& error)
{
	// Faults reach the caller through `error`; the library's own chatter would only repeat them.
	av_log_set_level(AV_LOG_FATAL);
	auto s = std::make_unique<CaptureState>();
	s->path = path;
	// On failure avformat_open_input frees the context and nulls the pointer, so the destructor
	// does not close it again.
	if (int rc = avformat_open_input(&s->format, path.c_str(), nullptr, nullptr); rc < 0)
	{
		error = "Cannot open the video " + path + ": " + avError(rc) + ".";
		return nullptr;
	}
	if (avformat_find_stream_info(s->format, nullptr) < 0 ||
		(s->stream = av_find_best_stream(s->format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)) < 0)
	{
		error = "The file " + path + " holds no video stream.";
		return nullptr;
	}
	AVStream* stream = s->format->streams[s->stream];
	const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
	if (!decoder)
	{
		error = "The video " + path + " uses a codec this build cannot decode.";
		return nullptr;
	}
	s->codec = avcodec_alloc_context3(decoder);
	avcodec_parameters_to_context(s->codec, stream->codecpar);
	// Must be set before avcodec_open2, which starts the threads; 0 lets FFmpeg choose their
	// number.
	s->codec->thread_count = threads;
	if (avcodec_open2(s->codec, decoder, nullptr) < 0 || s->codec->width <= 0 || s->codec->height <= 0 ||
		s->codec->width > maximumSide || s->codec->height > maximumSide)
	{
		error = "The video " + path + " cannot be decoded or has an unusable frame size.";
		return nullptr;
	}
	s->frame = av_frame_alloc();
	s->packet = av_packet_alloc();
	// FFmpeg gives 0 here when the container does not state a count; openCapture then counts for
	// itself.
	s->frames = stream->nb_frames;
	return s;
}


class FFmpegCapture : public CaptureBackend
{
public:
	explicit FFmpegCapture(std::unique_ptr<CaptureState> state) : m_state(std::move(state)) {}

	int width() const override { return m_state->codec->width; }
	int height() const override { return m_state->codec->height; }
	int channels() const override
	{
		// Gray has one component and gray with alpha two, so both give 1; YUV420P has three and
		// gives 3, as does a format without a descriptor.
		const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(m_state->codec->pix_fmt);
		return d && !(d->flags & AV_PIX_FMT_FLAG_RGB) && d->nb_components <= 2 ? 1 : 3;
	}
	std::int64_t numberOfFrames() const override { return m_state->frames; }
	void setNumberOfFrames(std::int64_t frames) { m_state->frames = frames; }
	// Asks the decoder for a frame and feeds it packets until it has one, then converts that frame
	// into `pixels`. False means the end of the video, a fault, or a channel count other than 1 or
	// 3.
	bool readNextFrame(std::vector<std::uint8_t>& pixels, int channels, double* timestamp) override
	{
		if (channels != 1 && channels != 3)
			return false;
		CaptureState& s = *m_state;
		for (;;)
		{
			const int rc = avcodec_receive_frame(s.codec, s.frame);
			if (rc == 0)
				break;
			// EAGAIN asks for more packets. Any other code ends the reading, and so does EAGAIN
			// once no packets are left.
			if (rc != AVERROR(EAGAIN) || s.drained)
				return false;
			const int read = av_read_frame(s.format, s.packet);
			if (read < 0)
			{
				s.drained = true;
				// A null packet starts draining: the decoder hands out the frames it still held
				// back, then reports the end.
				avcodec_send_packet(s.codec, nullptr);
				continue;
			}
			if (s.packet->stream_index == s.stream)
				avcodec_send_packet(s.codec, s.packet);
			// av_read_frame passes on a reference for packets of other streams too, so each is
			// released whether it was decoded or not.
			av_packet_unref(s.packet);
		}
		const int w = s.codec->width, h = s.codec->height;
		if (s.frame->width != w || s.frame->height != h)
			return false;
		const AVPixelFormat target = channels == 1 ? AV_PIX_FMT_GRAY8 : AV_PIX_FMT_RGB24;
		// With 1 or 3 channels the key is unique: format 0 gives 1 or 3, format 1 gives 5 or 7.
		// The scaler is rebuilt only when the key changes.
		if (!s.scaler || s.scalerFormat != s.frame->format * 4 + channels)
		{
			sws_freeContext(s.scaler);
			s.scaler = sws_getContext(w, h, AVPixelFormat(s.frame->format), w, h, target, SWS_POINT, nullptr, nullptr, nullptr);
			s.scalerFormat = s.frame->format * 4 + channels;
			if (!s.scaler)
				return false;
		}
		// Sized before data() is taken, because growing the vector may move its buffer.
		pixels.resize(std::size_t(w) * std::size_t(h) * std::size_t(channels));
		uint8_t* planes[4] = {pixels.data(), nullptr, nullptr, nullptr};
		// Rows are packed without padding: 640 pixels in RGB take 1920 bytes.
		int strides[4] = {w * channels, 0, 0, 0};
		sws_scale(s.scaler, s.frame->data, s.frame->linesize, 0, h, planes, strides);
		if (timestamp)
		{
			// Timestamps count ticks of the stream's time base: 50 ticks of 1/25 s give 2.0
			// seconds. A frame without one reports 0.0.
			const AVRational base = s.format->streams[s.stream]->time_base;
			*timestamp = s.frame->best_effort_timestamp == AV_NOPTS_VALUE ? 0.0 : double(s.frame->best_effort_timestamp) * av_q2d(base);
		}
		av_frame_unref(s.frame);
		return true;
	}

private:
	std::unique_ptr<CaptureState> m_state;
};

std::unique_ptr<CaptureBackend> openCapture(const std::string& path, int threads, std::string& error)
{
	auto state = openState(path, threads, error);
	if (!state)
		return nullptr;
	if (state->frames > 0)
		return std::make_unique<FFmpegCapture>(std::move(state));
	// The container does not say: count by decoding, then start again.
	std::int64_t count = 0;
	{
		// Takes over the state, so the end of this block closes the file before it is opened
		// afresh at its first frame.
		FFmpegCapture counting(std::move(state));
		std::vector<std::uint8_t> scratch;
		while (counting.readNextFrame(scratch, 1, nullptr))
			++count;
	}
	state = openState(path, threads, error);
	if (!state)
		return nullptr;
	auto capture = std::make_unique<FFmpegCapture>(std::move(state));
	capture->setNumberOfFrames(count);
	return capture;
}

struct WriterState
{
	AVFormatContext* format = nullptr;
	AVCodecContext* codec = nullptr;
	AVStream* stream = nullptr;
	AVFrame* frame = nullptr;
	AVPacket* packet = nullptr;
	// Timestamp of the next frame, in units of one frame's duration.
	std::int64_t next = 0;
	bool headerWritten = false;
	bool closed = false;

	~WriterState()
	{
		av_frame_free(&frame);
		av_packet_free(&packet);
		avcodec_free_context(&codec);
		if (format)
		{
			// avformat_free_context does not close the output file, so that comes first, while
			// `format` still holds it.
			if (format->pb)
				avio_closep(&format->pb);
			avformat_free_context(format);
		}
	}
};


class FFmpegWriter : public WriterBackend
{
public:
	explicit FFmpegWriter(std::unique_ptr<WriterState> state) : m_state(std::move(state)) {}

	// Expects width * height gray bytes, rows packed without padding.
	bool write(const std::uint8_t* pixels) override
	{
		WriterState& s = *m_state;
		// The encoder may still hold a reference to the previous picture; this gives the frame a
		// buffer of its own before it is overwritten.
		if (av_frame_make_writable(s.frame) < 0)
			return false;
		// Copied row by row because linesize may exceed the width for alignment.
		for (int y = 0; y < s.codec->height; ++y)
			std::memcpy(s.frame->data[0] + std::ptrdiff_t(y) * s.frame->linesize[0], pixels + std::size_t(y) * std::size_t(s.codec->width), std::size_t(s.codec->width));
		s.frame->pts = s.next++;
		return encode(false);
	}

	// Flushing comes first, since the packets the encoder held back must precede the trailer. If
	// it fails, no trailer is written.
	bool close() override { return encode(true) && av_write_trailer(m_state->format) == 0; }

private:
	// Sends one frame, or null to flush, and writes every packet that is ready. One frame may
	// yield no packet yet: EAGAIN is success, as is the end after a flush.
	bool encode(bool flush)
	{
		WriterState& s = *m_state;
		if (avcodec_send_frame(s.codec, flush ? nullptr : s.frame) < 0)
			return false;
		for (;;)
		{
			const int rc = avcodec_receive_packet(s.codec, s.packet);
			if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
				return true;
			if (rc < 0)
				return false;
			// Writing the header may have changed the stream's time base. At 25 frames per second,
			// frame 3 becomes 120 in a container that counts milliseconds.
			av_packet_rescale_ts(s.packet, s.codec->time_base, s.stream->time_base);
			s.packet->stream_index = s.stream->index;
			// Takes over the packet's reference and leaves it blank for the next round.
			if (av_interleaved_write_frame(s.format, s.packet) < 0)
				return false;
		}
	}

	std::unique_ptr<WriterState> m_state;
};

std::unique_ptr<WriterBackend> openWriter(const std::string& path, int width, int height, int framesPerSecond, std::string& error)
{
	auto s = std::make_unique<WriterState>();
	if (width <= 0 || height <= 0 || width > maximumSide || height > maximumSide || framesPerSecond <= 0)
	{
		error = "Cannot write a video of that frame size or rate.";
		return nullptr;
	}
	// The container follows from the file name's extension.
	if (avformat_alloc_output_context2(&s->format, nullptr, nullptr, path.c_str()) < 0 || !s->format)
	{
		error = "The file name " + path + " names no known video container.";
		return nullptr;
	}
	const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_FFV1);
	if (!encoder)
	{
		error = "This build has no lossless video encoder.";
		return nullptr;
	}
	s->stream = avformat_new_stream(s->format, nullptr);
	s->codec = avcodec_alloc_context3(encoder);
	s->codec->width = width;
	s->codec->height = height;
	s->codec->pix_fmt = AV_PIX_FMT_GRAY8;
	s->codec->time_base = AVRational{1, framesPerSecond};
	s->stream->time_base = s->codec->time_base;
	// Such containers keep the codec's setup data in their own header; the encoder must know
	// before it is opened.
	if (s->format->oformat->flags & AVFMT_GLOBALHEADER)
		s->codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
	if (int rc = avcodec_open2(s->codec, encoder, nullptr); rc < 0)
	{
		error = "Cannot start the video encoder: " + avError(rc) + ".";
		return nullptr;
	}
	// Copied after opening, when the encoder has filled in its setup data, and before the header
	// that stores it.
	avcodec_parameters_from_context(s->stream->codecpar, s->codec);
	if (int rc = avio_open(&s->format->pb, path.c_str(), AVIO_FLAG_WRITE); rc < 0)
	{
		error = "Cannot write " + path + ": " + avError(rc) + ".";
		return nullptr;
	}
	if (int rc = avformat_write_header(s->format, nullptr); rc < 0)
	{
		error = "Cannot write the video header of " + path + ": " + avError(rc) + ".";
		return nullptr;
	}
	s->headerWritten = true;
	s->frame = av_frame_alloc();
	s->frame->format = AV_PIX_FMT_GRAY8;
	s->frame->width = width;
	s->frame->height = height;
	// Allocates by the format and size set above, so these must come first.
	av_frame_get_buffer(s->frame, 0);
	s->packet = av_packet_alloc();
	return std::make_unique<FFmpegWriter>(std::move(s));
}

// Filled by position: reading first, then writing.
const VideoBackend backend{&openCapture, &openWriter};

}    // namespace

}    // namespace Talvoren::FFmpegHelper

// C linkage keeps the name unmangled, so that it can be looked up in the loaded module; the
// visibility keeps it exported even in a build that hides symbols by default.
extern "C" __attribute__((visibility("default"))) const Talvoren::FFmpegHelper::VideoBackend* talvorenVideoBackend()
{
	return &Talvoren::FFmpegHelper::backend;
}
