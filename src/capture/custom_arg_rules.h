#pragma once

// The options a camera's custom FFmpeg arguments may hold. The custom texts
// are merged into the recorder's command lines (command_lines.h), and FFmpeg
// has options that name files or change where output goes (-segment_list,
// -f, -y, -i, -map, -filter_complex, -attach, -dump_attachment, -report,
// -progress, -metadata, a -vf with movie=...): any of them would let a
// client create, truncate or read whatever file the service may. So only
// these options pass, each with a value its rule takes:
//
//   input (customInputArgs, before "-i")
//     -rtsp_transport               tcp, udp, udp_multicast, http, https
//     -rtsp_flags                   prefer_tcp, filter_src ("+"-joined; never listen)
//     -timeout -stimeout -rw_timeout whole number (microseconds)
//     -analyzeduration -probesize   size: number with an optional k, M or G
//     -rtbufsize -buffer_size       size
//     -fflags                       nobuffer genpts igndts ignidx discardcorrupt
//                                   nofillin noparse fastseek sortdts ("+"/"-"-joined)
//     -flags                        low_delay global_header cgop ("+"/"-"-joined)
//     -use_wallclock_as_timestamps  0 or 1
//     -thread_queue_size -max_delay -reorder_queue_size  whole number
//     -r -framerate                 rate: a number or a fraction
//     -video_size                   <width>x<height>
//     -input_format -pixel_format   name (letters, digits, "_")
//     -c:v -vcodec                  a known H.264, HEVC, MJPEG or raw-video decoder
//     -hwaccel                      auto cuda qsv vaapi vdpau drm d3d11va dxva2 videotoolbox
//     -allowed_media_types          video audio data subtitle ("+"-joined)
//   output (customOutputArgs, after the input)
//     -c:v -vcodec                  copy or a known H.264, HEVC or MJPEG encoder
//     -preset -tune -profile:v -pix_fmt  name
//     -crf -qp                      number
//     -b:v -maxrate -minrate -bufsize -b:a  size
//     -g -keyint_min -bf -threads -ar -ac -max_muxing_queue_size
//     -segment_time                 whole number
//     -level -level:v               number or name
//     -r                            rate
//     -vf -filter:v                 ","-joined filters among scale fps format crop pad
//                                   transpose hflip vflip setsar setdar yadif hqdn3d
//                                   unsharp eq setpts null, their arguments made of
//                                   letters, digits and _ . : = + - * / ( )
//     -bsf:v -bsf:a                 ","-joined bitstream filters among
//                                   h264_mp4toannexb hevc_mp4toannexb aac_adtstoasc
//                                   extract_extradata dump_extra remove_extra null
//     -c:a -acodec                  copy aac libopus libmp3lame mp2 ac3 pcm_mulaw pcm_alaw pcm_s16le
//     -an -sn -dn                   flag, no value
//     -fps_mode -vsync              passthrough cfr vfr drop auto
//     -avoid_negative_ts            auto disabled make_non_negative make_zero
//
// The value "none" (any letter case) removes the generated option and is
// taken for every allowed option. A word that is neither an option nor the
// value of one is refused too: the merge would drop it, and after a flag
// FFmpeg would read it as the name of an output file.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/command_lines.h"

namespace capture {

enum class CustomArgsPart { Input, Output };

// Why the custom text may not be stored: the first word that breaks the
// rules, named ("option '-segment_list' is not allowed"); nothing when every
// word passes. A text of blanks only passes.
std::optional<std::string> CustomArgsRefusal(std::string_view text, CustomArgsPart part);

// The options of the text that the rules allow, in order. A text stored by
// an older version may hold others: each is left out and logged as a
// warning with the camera's id, never handed to FFmpeg.
std::vector<ArgItem> AllowedCustomOptions(std::string_view text, CustomArgsPart part, const std::string& cameraID);

}  // namespace capture
