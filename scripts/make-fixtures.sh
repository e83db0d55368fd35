#!/usr/bin/env bash
# Generates the media fixtures the tests use, into the directory given (the build tree's fixtures/).
# A fixture is made again only when its row changes. Rows: name, then how it is made:
#   ffmpeg <args...>   run ffmpeg with these arguments, writing to the fixture
#   copy-head <src> <n>  the first n bytes of another fixture
#   random <n> <seed>  n bytes that look random, the same for the same seed; refused when FFmpeg opens them
#   mkv-duration <src> <ms|none>  a Matroska fixture whose stated duration is ms, or absent (its content is kept)
#   concat <a> <b>...  the named fixtures joined byte for byte (MPEG-TS files play on as one stream)
#   wav-rate <src> <hz>  a copy of a WAV fixture whose header states another sample rate
#   flac-rate <src> <hz>  a copy of a FLAC fixture whose STREAMINFO states another sample rate (20 bits)
#   wav-nomask <src>   a copy of an extensible-header WAV fixture whose channel mask is 0 (no speaker order)
#   dvb-subtitles <src> <hash>  a copy of a fixture with a DVB bitmap subtitle track added, written by
#                      scripts/fixtures/dvb-subtitles.cpp (hash: its source's, so a change remakes the file)
#   source-file <name> <hash>  a copy of scripts/fixtures/<name> (hash: its content's, so a change remakes it)
#   retime <mode> <src> <args...> <hash>  a copy of a fixture with one packet's timestamp moved by
#                      scripts/fixtures/retime.py (hash: the script's, so a change remakes the file)
#   ogg-covers <src> <picture>...  a copy of an Ogg fixture with cover comments added by mutagen (see the recipe)
#   tag-set <src> <set> <hash>  a copy of a fixture with one of the tag sets of scripts/fixtures/tag-sets.py added by
#                      mutagen (hash: the script's, so a change remakes the file)
# $IN names the folder with the helper inputs written below.
set -euo pipefail
out=${1:?usage: make-fixtures.sh <dir>}
mkdir -p "$out/inputs"
IN="$out/inputs"

# Helper inputs: subtitles and chapter metadata.
cat > "$IN/two-cues.srt" <<'SRT'
1
00:00:00,500 --> 00:00:01,500
First cue

2
00:00:02,000 --> 00:00:02,900
Second cue
SRT
# Burn-in inputs: the two cues as an ASS script, and a white box drawn half transparent over the whole picture
# from 0.5 s to 1.5 s (no border, no shadow: its edges are the blend alone). Both scripts share their head: a
# 320x240 canvas, the style line given, then the events' format.
ass_head() {
  printf '%s\n' '[Script Info]' 'ScriptType: v4.00+' 'PlayResX: 320' 'PlayResY: 240' '' '[V4+ Styles]' \
    'Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding' \
    "$1" '' '[Events]' 'Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text'
}
{
  ass_head 'Style: Default,DejaVu Sans,24,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,2,0,2,10,10,10,1'
  cat <<'ASS'
Dialogue: 0,0:00:00.50,0:00:01.50,Default,,0,0,0,,First cue
Dialogue: 0,0:00:02.00,0:00:02.90,Default,,0,0,0,,Second cue
ASS
} > "$IN/two-cues.ass"
{
  ass_head 'Style: Box,DejaVu Sans,20,&H80FFFFFF,&H80FFFFFF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,0,0,7,0,0,0,1'
  cat <<'ASS'
Dialogue: 0,0:00:00.50,0:00:01.50,Box,,0,0,0,,{\pos(0,0)\p1}m 0 0 l 320 0 320 240 0 240{\p0}
ASS
} > "$IN/half-white-box.ass"
# A script whose height libass cannot widen into an int (PlayResY beyond 1,610,612,735, no PlayResX), borders in the
# video's pixels, and a drawing with one side of its border nothing, on screen for the whole 30 s film.
cat > "$IN/huge-playresy.ass" <<'ASS'
[Script Info]
ScriptType: v4.00+
PlayResY: 2000000000
ScaledBorderAndShadow: no

[V4+ Styles]
Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding
Style: Default,DejaVu Sans,24,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,2,2,2,10,10,10,1

[Events]
Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text
Dialogue: 0,0:00:00.00,0:00:30.00,Default,,0,0,0,,{\ybord0\p1}m 0 0 l 100 0 100 100 0 100{\p0}
ASS
cat > "$IN/chapters.txt" <<'META'
;FFMETADATA1
title=Fixture Title
artist=Fixture Artist

[CHAPTER]
TIMEBASE=1/1000
START=0
END=1500
title=Opening

[CHAPTER]
TIMEBASE=1/1000
START=1500
END=3000
title=Closing
META
cat > "$IN/late-chapters.txt" <<'META'
;FFMETADATA1
title=Late Start

[CHAPTER]
TIMEBASE=1/1000
START=0
END=1500
title=Before

[CHAPTER]
TIMEBASE=1/1000
START=1500
END=2500
title=After
META
# Three chapters, the first untitled, and album tags only (no title, no artist).
cat > "$IN/labels-chapters.txt" <<'META'
;FFMETADATA1
album_artist=Fixture Band
album=Fixture Album

[CHAPTER]
TIMEBASE=1/1000
START=0
END=5000

[CHAPTER]
TIMEBASE=1/1000
START=5000
END=10000
title=Middle

[CHAPTER]
TIMEBASE=1/1000
START=10000
END=20000
title=End
META
printf 'not a real font, only its bytes\n' > "$IN/tiny.ttf"
printf 'plain notes\n' > "$IN/notes.txt"

# 36 cues, one every 2 s from 0 to 70 s, for the long subtitled file.
for i in $(seq 0 35); do
  printf '%d\n00:%02d:%02d,000 --> 00:%02d:%02d,500\nLong cue %d\n\n' $((i + 1)) $((i * 2 / 60)) $((i * 2 % 60)) \
    $((i * 2 / 60)) $((i * 2 % 60 + 1)) "$i"
done > "$IN/long-cues.srt"

# 40,000 short cues 50 ms apart: a subtitle stream whose pre-scan takes a while.
awk 'BEGIN { for (i = 0; i < 40000; i++) { s = i * 50; e = s + 40;
  printf "%d\n%02d:%02d:%02d,%03d --> %02d:%02d:%02d,%03d\nMany cue %d\n\n", i + 1, s / 3600000, (s / 60000) % 60,
    (s / 1000) % 60, s % 1000, e / 3600000, (e / 60000) % 60, (e / 1000) % 60, e % 1000, i } }' > "$IN/many-cues.srt"

# Hostile sidecars, each beside a short clip of its own name (rows below): one cue holding a single 2 MiB line,
# and 20,000 cues shown at the same time.
{ printf '1\n00:00:00,300 --> 00:00:01,700\n'; perl -e 'print "Wording " x 262144'; printf '\n\n'; } \
  > "$out/long-line-subs.srt"
awk 'BEGIN { for (i = 0; i < 20000; i++) printf "%d\n00:00:00,300 --> 00:00:01,700\nCrowd cue %d\n\n", i + 1, i }' \
  > "$out/crowd-subs.srt"

V320="-f lavfi -i testsrc2=size=320x240:rate=25:duration=3"
TONE48="-f lavfi -i sine=frequency=440:sample_rate=48000:duration=3"

rows=(
  "clip.mp4|ffmpeg $V320 $TONE48 -map 0:v -map 1:a -ac 2 -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 25 -c:a aac -b:a 96k -shortest"
  "thirty-seconds.mp4|ffmpeg -f lavfi -i testsrc2=size=160x120:rate=25:duration=30 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=30 -map 0:v -map 1:a -ac 2 -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 25 -c:a aac -b:a 64k -shortest"
  "multi.mkv|ffmpeg $V320 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=3 -f lavfi -i sine=frequency=880:sample_rate=48000:duration=3 -i \$IN/two-cues.srt -i \$IN/chapters.txt -map 0:v -map 1:a -map 2:a -map 3:s -map_metadata 4 -map_chapters 4 -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -ac 2 -c:s srt -metadata:s:a:0 language=eng -metadata:s:a:1 language=deu -metadata:s:s:0 language=eng"
  "cover.mp3|ffmpeg $TONE48 -f lavfi -i testsrc2=size=200x200:rate=1:duration=1 -map 0:a -map 1:v -c:a libmp3lame -b:a 128k -c:v mjpeg -frames:v 1 -disposition:v attached_pic -metadata:s:v title=Cover -metadata:s:v comment=\"Cover (front)\" -id3v2_version 3 -metadata title=Tone -metadata artist=Fixture"
  "video-only.mkv|ffmpeg $V320 -c:v libx264 -preset veryfast -pix_fmt yuv420p"
  "subtitle-only.mkv|ffmpeg -i \$IN/two-cues.srt -c:s srt"
  "subtitled-thirty.mkv|ffmpeg -f lavfi -i testsrc2=size=160x120:rate=25:duration=30 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=30 -i \$IN/long-cues.srt -map 0:v -map 1:a -map 2:s -ac 2 -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 25 -c:a aac -b:a 64k -c:s srt -metadata:s:s:0 language=eng -shortest"
  "long-subs.mkv|ffmpeg -f lavfi -i testsrc2=size=64x48:rate=2:duration=75 -i \$IN/long-cues.srt -map 0:v -map 1:s -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 20 -c:s srt -metadata:s:s:0 language=eng"
  "late-start-subs.mkv|ffmpeg -f lavfi -i testsrc2=size=64x48:rate=2:duration=3 -i \$IN/two-cues.srt -map 0:v -map 1:s -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:s srt -output_ts_offset 5"
  "huge-playresy.mkv|ffmpeg -i \$out/thirty-seconds.mp4 -i \$IN/huge-playresy.ass -map 0:v -map 0:a -map 1:s -c copy -disposition:s:0 default"
  "long-line-subs.mp4|ffmpeg -f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p"
  "crowd-subs.mp4|ffmpeg -f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p"
  "tiny.png|ffmpeg -f lavfi -i color=c=red:size=16x16 -frames:v 1"
  "garbage.mp4|random 65536 kvr-garbage-1"
  "truncated.mp4|copy-head clip.mp4 20000"
  "start-offset.ts|ffmpeg -f lavfi -i testsrc2=size=160x120:rate=25:duration=3 $TONE48 -map 0:v -map 1:a -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 25 -bf 0 -c:a mp2 -b:a 64k -f mpegts"
  "late-audio.mkv|ffmpeg -f lavfi -i testsrc2=size=160x120:rate=25:duration=4 -itsoffset 3 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -map 0:v -map 1:a -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -b:a 64k"
  "late-video.mkv|ffmpeg -f lavfi -i sine=frequency=440:sample_rate=48000:duration=4 -itsoffset 2 -f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -map 1:v -map 0:a -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -b:a 64k"
  "tags.ogg|ffmpeg -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -c:a libvorbis -metadata title=\"Ogg Title\" -metadata artist=\"Ogg Artist\" -metadata REPLAYGAIN_TRACK_GAIN=\"-3.50 dB\""
  "rotated.mp4|ffmpeg -i \$out/clip.mp4 -map 0:v -t 0.5 -c copy -metadata:s:v:0 rotate=270 -f mp4"
  "late-chapters.mkv|ffmpeg -f lavfi -i sine=frequency=440:sample_rate=8000:duration=1 -i \$IN/late-chapters.txt -map 0:a -map_metadata 1 -map_chapters 1 -c:a libvorbis -output_ts_offset 1 -attach \$IN/tiny.ttf -metadata:s:t:0 mimetype=application/x-truetype-font -attach \$IN/notes.txt -metadata:s:t:1 mimetype=text/plain"
  "tone6.mkv|ffmpeg -f lavfi -i sine=frequency=440:sample_rate=48000:duration=6 -c:a libvorbis"
  "short-duration.mkv|mkv-duration tone6.mkv 1000"
  "no-duration.mkv|mkv-duration tone6.mkv none"
  "three-minutes.mkv|ffmpeg -f lavfi -i sine=frequency=440:sample_rate=8000:duration=180 -c:a libvorbis -ac 1"
  "forty-five-seconds.mkv|ffmpeg -f lavfi -i sine=frequency=440:sample_rate=8000:duration=45 -c:a libvorbis -ac 1"
  "ten-minutes.mkv|ffmpeg -f lavfi -i sine=frequency=440:sample_rate=8000:duration=600 -c:a libvorbis -ac 1"
  "tone44k.flac|ffmpeg -f lavfi -i sine=frequency=440:sample_rate=44100:duration=4 -c:a flac"
  "click.flac|ffmpeg -f lavfi -i sine=frequency=1000:sample_rate=44100:duration=0.005 -af adelay=55125S,apad=whole_dur=2 -c:a flac"
  "audio-after-video.mkv|ffmpeg -f lavfi -i testsrc2=size=64x48:rate=10:duration=2 -itsoffset 1 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -map 0:v -map 1:a -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a flac"
  "switch-mono44k.ts|ffmpeg -f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 -ac 1 -c:a mp2 -b:a 64k -f mpegts"
  "switch-stereo48k.ts|ffmpeg -f lavfi -i sine=frequency=660:sample_rate=48000:duration=2 -ac 2 -c:a mp2 -b:a 128k -output_ts_offset 2 -f mpegts"
  "format-switch.ts|concat switch-mono44k.ts switch-stereo48k.ts"
  "silence.flac|ffmpeg -f lavfi -i aevalsrc=0:s=48000:d=2 -c:a flac"
  "quiet.flac|ffmpeg -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=3 -af volume=-19dB -c:a flac"
  "noise.flac|ffmpeg -f lavfi -i anoisesrc=d=2:c=pink:r=44100:a=0.2:seed=7 -ac 2 -c:a flac"
  "tracks.mkv|ffmpeg -f lavfi -i testsrc2=size=64x48:rate=10:duration=1 -f lavfi -i sine=sample_rate=8000:duration=1 -f lavfi -i sine=frequency=880:sample_rate=8000:duration=1 -i \$IN/two-cues.srt -i \$IN/two-cues.srt -i \$IN/two-cues.srt -map 0:v -map 1:a -map 2:a -map 3:s -map 4:s -map 5:s -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a libvorbis -c:s srt -metadata:s:a:0 language=eng -metadata:s:a:1 language=ger -metadata:s:s:0 language=eng -metadata:s:s:1 language=fre -metadata:s:s:2 language=ger -disposition:a:0 0 -disposition:a:1 default -disposition:s:0 default -disposition:s:1 forced -disposition:s:2 0"
  "yuvj420p.mkv|ffmpeg -f lavfi -i testsrc2=size=64x48:rate=10:duration=0.5 -c:v mjpeg -pix_fmt yuvj420p"
  "yuv422p.mkv|ffmpeg -f lavfi -i testsrc2=size=64x48:rate=10:duration=0.5 -c:v libx264 -preset ultrafast -pix_fmt yuv422p"
  "yuvj422p-halfblack.mkv|ffmpeg -f lavfi -i color=c=black:size=64x48:rate=10:duration=0.5 -vf drawbox=x=32:y=0:w=32:h=48:color=white:t=fill -c:v mjpeg -q:v 2 -pix_fmt yuvj422p"
  "rgb24.mkv|ffmpeg -f lavfi -i testsrc2=size=64x48:rate=10:duration=0.5 -c:v png -pix_fmt rgb24"
  "gray.mkv|ffmpeg -f lavfi -i testsrc2=size=64x48:rate=10:duration=0.5 -c:v png -pix_fmt gray"
  "yuv420p10le.mkv|ffmpeg -f lavfi -i testsrc2=size=64x48:rate=10:duration=0.5 -c:v libx264 -preset ultrafast -pix_fmt yuv420p10le"
  "h264-718.mp4|ffmpeg -f lavfi -i testsrc2=size=64x718:rate=10:duration=0.2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p"
  "h264-720.mp4|ffmpeg -f lavfi -i testsrc2=size=64x720:rate=10:duration=0.2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p"
  "letterbox.mp4|ffmpeg -f lavfi -i testsrc2=size=320x160:rate=10:duration=0.3 -vf pad=320:240:0:40:black -c:v libx264 -preset ultrafast -qp 0 -pix_fmt yuv420p"
  "size-a.ts|ffmpeg -f lavfi -i testsrc2=size=64x48:rate=10:duration=0.5 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -bf 0 -f mpegts"
  "size-b.ts|ffmpeg -f lavfi -i testsrc2=size=96x64:rate=10:duration=0.5 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -bf 0 -output_ts_offset 0.5 -f mpegts"
  "size-change.ts|ffmpeg -i \"concat:\$out/size-a.ts|\$out/size-b.ts\" -c copy -f mpegts"
  "session-fps1000.mkv|ffmpeg -f lavfi -i testsrc2=size=64x48:rate=1000:duration=0.5 -c:v libx264 -preset ultrafast -pix_fmt yuv420p"
  "session-raw.h264|ffmpeg -f lavfi -i testsrc2=size=64x48:rate=25:duration=3 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -f h264"
  "many-subs.mkv|ffmpeg -f lavfi -i sine=sample_rate=8000:duration=1 -i \$IN/many-cues.srt -map 0:a -map 1:s -c:a flac -c:s srt -metadata:s:s:0 language=eng"
  "cover-wide.mp3|ffmpeg $TONE48 -f lavfi -i color=c=blue:size=6000x1500:duration=1 -map 0:a -map 1:v -c:a libmp3lame -b:a 128k -c:v mjpeg -frames:v 1 -disposition:v attached_pic -id3v2_version 3"
  "sink-red-blue.mkv|ffmpeg -f lavfi -i \"color=c=0xC82828:s=64x32:r=10:d=2[a];color=c=0x2848C8:s=64x32:r=10:d=2[b];[a][b]concat=n=2[out0]\" -c:v libx264 -preset ultrafast -qp 0 -pix_fmt yuv420p"
  "tone1k-half.flac|ffmpeg -f lavfi -i \"aevalsrc=0.5*sin(2*PI*1000*t)|0.5*sin(2*PI*1000*t):s=48000:d=4\" -c:a flac"
  "snapshot-sar.mkv|ffmpeg -f lavfi -i testsrc2=size=720x576:rate=10:duration=2 -vf setsar=16/15 -c:v libx264 -preset ultrafast -pix_fmt yuv420p"
  "snapshot-halves.mp4|ffmpeg -f lavfi -i color=c=red:size=64x32:rate=10:duration=2 -vf drawbox=x=0:y=0:w=32:h=32:color=blue:t=fill -c:v libx264 -preset ultrafast -qp 0 -pix_fmt yuv420p"
  "snapshot-sar-1000.mp4|ffmpeg -f lavfi -i testsrc2=size=16x1000:rate=10:duration=2 -vf setsar=sar=1000/1:max=1000 -c:v libx264 -preset ultrafast -pix_fmt yuv420p"
  "snapshot-rotated.mp4|ffmpeg -i \$out/snapshot-halves.mp4 -c copy -metadata:s:v:0 rotate=270 -f mp4"
  "labels.mkv|ffmpeg -f lavfi -i sine=frequency=440:sample_rate=8000:duration=20 -i \$IN/two-cues.srt -i \$IN/labels-chapters.txt -map 0:a -map 0:a -map 0:a -map 1:s -map 1:s -map_metadata 2 -map_chapters 2 -c:a:0 aac -ac:a:0 2 -c:a:1 flac -ac:a:1 3 -c:a:2 flac -ac:a:2 6 -c:s srt -metadata:s:a:0 language=eng -metadata:s:a:0 title=\"English commentary\" -metadata:s:a:2 language=zzz -metadata:s:s:0 language=fre -metadata:s:s:0 title=Signs -disposition:a:0 default -disposition:a:1 0 -disposition:a:2 0 -disposition:s:0 forced -disposition:s:1 0"
  "session-long-gop.mp4|ffmpeg -f lavfi -i testsrc2=size=1280x720:rate=25:duration=20 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=20 -map 0:v -map 1:a -ac 2 -c:v libx264 -preset veryfast -g 250 -keyint_min 250 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 64k"
  "session-noisy-audio.mkv|ffmpeg -f lavfi -i testsrc2=size=160x120:rate=25:duration=3 $TONE48 -map 0:v -map 1:a -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -b:a 64k -bsf:a noise=amount=1"
  "tone3.wav|ffmpeg $TONE48 -ac 2 -c:a pcm_s16le"
  "tone3-1hz.wav|wav-rate tone3.wav 1"
  "tone-0hz.flac|flac-rate tone44k.flac 0"
  "tone-1hz.flac|flac-rate tone44k.flac 1"
  "tone-1048575hz.flac|flac-rate tone44k.flac 1048575"
  "tone100-at-1khz.wav|ffmpeg -f lavfi -i sine=frequency=100:sample_rate=1000:duration=3 -ac 2 -c:a pcm_s16le"
  "clip-1hz-audio.mkv|ffmpeg -i \$out/clip.mp4 -i \$out/tone3-1hz.wav -map 0:v -map 1:a -c copy -shortest"
  "seek-gop2.ts|ffmpeg -f lavfi -i testsrc2=size=160x120:rate=25:duration=8 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=8 -map 0:v -map 1:a -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 50 -keyint_min 50 -sc_threshold 0 -c:a aac -b:a 64k -f mpegts"
  "seek-wrap.ts|ffmpeg -f lavfi -i testsrc2=size=160x120:rate=25:duration=12 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=12 -map 0:v -map 1:a -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 50 -keyint_min 50 -sc_threshold 0 -c:a aac -b:a 64k -output_ts_offset 95438 -f mpegts"
  "seek-wrap-late.ts|ffmpeg -f lavfi -i testsrc2=size=64x48:rate=10:duration=72 -f lavfi -i sine=frequency=440:sample_rate=8000:duration=72 -map 0:v -map 1:a -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 20 -keyint_min 20 -sc_threshold 0 -c:a mp2 -b:a 32k -output_ts_offset 95378.7 -f mpegts"
  "stream-30s.mkv|ffmpeg -f lavfi -i testsrc2=size=64x48:rate=10:duration=30 -f lavfi -i sine=frequency=440:sample_rate=8000:duration=30 -map 0:v -map 1:a -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 10 -c:a libvorbis -ac 1"
  # The same 30 s as each output container takes it copied: H.264 with AAC, and VP9 with Opus for WebM.
  "outputs-30s.mkv|ffmpeg -f lavfi -i testsrc2=size=64x48:rate=10:duration=30 -f lavfi -i sine=frequency=440:sample_rate=8000:duration=30 -map 0:v -map 1:a -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 10 -c:a aac -b:a 24k -ac 1"
  "outputs-30s.webm|ffmpeg -f lavfi -i testsrc2=size=64x48:rate=10:duration=30 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=30 -map 0:v -map 1:a -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 100k -g 10 -c:a libopus -b:a 24k -ac 1"
)

# Seeks inside a showing subtitle line: a dark minute with one line from 20 s to 40 s, as a file given by the user
# (its own name, so it is never loaded as a sidecar) and muxed into a copy.
printf '1\n00:00:20,000 --> 00:00:40,000\nTwenty to forty\n\n' > "$out/twenty-to-forty.srt"
# Audio tracks tried in turn: the first has a FLAC header claiming 1 Hz, the second plays; alone and beside a picture.
# A 640x360 clip for the quarter turns.
rows+=(
  "dark-minute.mkv|ffmpeg -f lavfi -i color=c=0x202020:size=160x90:rate=5:duration=60 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 10"
  "dark-minute-subs.mkv|ffmpeg -f lavfi -i color=c=0x202020:size=160x90:rate=5:duration=60 -i \$out/twenty-to-forty.srt -map 0:v -map 1:s -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 10 -c:s srt -disposition:s:0 default"
  "refused-then-vorbis.mkv|ffmpeg -i \$out/tone-1hz.flac -f lavfi -i sine=frequency=880:sample_rate=48000:duration=20 -map 0:a -map 1:a -c:a:0 copy -c:a:1 libvorbis"
  "clip-refused-then-aac.mkv|ffmpeg -i \$out/clip.mp4 -i \$out/tone-1hz.flac -map 0:v -map 1:a -map 0:a -c copy -disposition:a:0 default -disposition:a:1 0"
  "quarter-turn-640x360.mp4|ffmpeg -f lavfi -i testsrc2=size=640x360:rate=10:duration=20 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 10"
)

# The conversion queue's track labels: an English AAC track titled "Commentary" (stream 1) and an untitled
# subtitle track without a language (stream 2).
rows+=(
  "commentary.mkv|ffmpeg -f lavfi -i testsrc2=size=64x48:rate=10:duration=1 -f lavfi -i sine=sample_rate=8000:duration=1 -i \$IN/two-cues.srt -map 0:v -map 1:a -map 2:s -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -ac 1 -c:s srt -metadata:s:a:0 language=eng -metadata:s:a:0 title=Commentary"
)

# Tag writer: one file per container it rewrites, each with a comment for the writer to remove; the MP4 one has
# chapters (an audiobook's) and a key of its own on the audio stream.
TONE1="-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1"
rows+=(
  "tagged.flac|ffmpeg $TONE1 -c:a flac -metadata title=\"Old Title\" -metadata comment=\"Old comment\""
  "tagged.m4a|ffmpeg -f lavfi -i sine=frequency=440:sample_rate=44100:duration=3 -i \$IN/chapters.txt -map 0:a -map_metadata 1 -map_chapters 1 -c:a aac -b:a 64k -metadata comment=\"Old comment\" -metadata:s:a:0 handler_name=\"Old handler\""
  "tagged.opus|ffmpeg $TONE1 -c:a libopus -b:a 32k -metadata title=\"Old Title\" -metadata comment=\"Old comment\""
  "tagged.aac|ffmpeg $TONE1 -c:a aac -b:a 64k -f adts"
)

# Tags written back from the library: an album's third song of twelve, without an album-artist tag, in each
# container a library holds; the FLAC file keeps its total in a tag of its own, as taggers of Vorbis comments do.
ALBUM_SONG="-metadata title=\"Third Song\" -metadata artist=\"Old Artist\" -metadata album=\"Old Album\""
rows+=(
  "album-song.mp3|ffmpeg $TONE1 -c:a libmp3lame -b:a 64k $ALBUM_SONG -metadata track=3/12"
  "album-song.flac|ffmpeg $TONE1 -c:a flac $ALBUM_SONG -metadata track=3 -metadata TRACKTOTAL=12"
  "album-song.ogg|ffmpeg $TONE1 -c:a libvorbis $ALBUM_SONG -metadata track=3/12"
  "album-song.m4a|ffmpeg $TONE1 -c:a aac -b:a 64k $ALBUM_SONG -metadata track=3/12"
  "album-song.opus|ffmpeg $TONE1 -c:a libopus -b:a 32k $ALBUM_SONG -metadata track=3/12"
)
# The same song as taggers leave it: MP3 with an ID3v2.3 tag, with an ID3v1 tag at its end, MP4 with the tagging
# program's name (©too), and Ogg files with a cover in their comments (a JPEG in the Vorbis file, a PNG in the
# Opus one; another Opus file with a front and a back cover).
rows+=(
  "album-song-v23.mp3|ffmpeg $TONE1 -c:a libmp3lame -b:a 64k $ALBUM_SONG -metadata track=3/12 -id3v2_version 3"
  "album-song-v1.mp3|ffmpeg $TONE1 -c:a libmp3lame -b:a 64k $ALBUM_SONG -metadata track=3/12 -write_id3v1 1"
  "album-song-itunes.m4a|ffmpeg $TONE1 -c:a aac -b:a 64k $ALBUM_SONG -metadata track=3/12 -metadata encoding_tool=\"iTunes 12.9.0.164\""
  "cover-art.jpg|ffmpeg -f lavfi -i testsrc2=size=32x24 -frames:v 1"
  "album-song-cover.ogg|ogg-covers album-song.ogg cover-art.jpg:image/jpeg:32:24:3:Front_of_the_sleeve"
  "album-song-cover.opus|ogg-covers album-song.opus tiny.png:image/png:16:16:3:Red_square"
  "album-song-covers.opus|ogg-covers album-song.opus tiny.png:image/png:16:16:3:Front cover-art.jpg:image/jpeg:32:24:4:Back"
)

# The same song with the tag sets taggers and rippers leave (scripts/fixtures/tag-sets.py): MP3 files whose
# ID3v2.4 or ID3v2.3 tag (and ID3v1 tag) FFmpeg keeps, and ones with frames it drops or turns into others (a rating
# and play count, a MusicBrainz identifier, a link, sort names, a comment); MP4 files with atoms it keeps (a
# cover, compilation, disc, grouping) and ones it drops (tempo, sort names, freeform); FLAC with a picture and
# keys of its own, with another program's vendor string, or with a key twice; Ogg with a key twice; Opus with
# another vendor string.
tag_sets_hash=$(sha1sum "$(dirname "$0")/fixtures/tag-sets.py" | cut -c1-12)
# What lies beside the tags: MP3 files with an APEv2 tag (without and with an ID3v1 tag after it), a Lyrics3 tag,
# bytes after the audio, several comments, a date (with a release date; as ID3v2.3 year and day); FLAC with padding
# among its blocks, an application's block, an ID3v1 tag after the frames; MP4 with boxes of other programs; Ogg
# with bytes after its pages. Beside the edited field: a user text frame named like it (TXXX:ARTIST, TXXX:DATE), zeros
# after the last frame, chapters, an ID3v2.3 tag unsynchronised as a whole; FLAC files FFmpeg made and another
# program tagged (its encoder comment first), with a ripper's ENCODER value, with a cue sheet, with an ID3v2 tag
# before the stream; MP4 files with other compatible brands and free space, with iTunes' longer file type box, with
# a place (loci). MP3 files with frames whose id is none (before a rating, an identifier or a comment, after a
# cover, last, or beside nothing else lost), with ID3v2.4 frame sizes written as ID3v2.3 ones, with a second
# ID3v2 tag after the first, with an ID3v1 tag alone;
# FLAC with a comment without a name; Ogg, MP4 and APEv2 tags of 5000 fields more.
for set in id3v24-kept:mp3 id3v24-lost:mp3 id3v23-kept:mp3 id3v23-lost:mp3 mp4-kept:m4a mp4-lost:m4a \
  flac-kept:flac flac-vendor:flac flac-repeated:flac ogg-repeated:ogg opus-vendor:opus \
  apev2:mp3 apev2-id3v1:mp3 lyrics3:mp3 trailing:mp3 comments:mp3 date:mp3 date-release:mp3 date-v23:mp3 \
  flac-padding:flac flac-application:flac flac-trailing:flac mp4-boxes:m4a ogg-trailing:ogg \
  txxx-artist:mp3 txxx-date:mp3 zeros:mp3 chapters:mp3 unsync-v23:mp3 flac-encoder:flac flac-encoder-own:flac \
  flac-cuesheet:flac flac-id3v2:flac mp4-free:m4a mp4-ftyp-itunes:m4a mp4-loci:m4a odd-id-v24:mp3 odd-id-v23:mp3 \
  odd-id-apic:mp3 odd-id-last:mp3 odd-id-alone:mp3 plain-sizes-kept:mp3 plain-sizes-lost:mp3 two-id3v2:mp3 \
  id3v1-only:mp3 flac-empty-name:flac crowded-ogg:ogg crowded-m4a:m4a crowded-ape:mp3; do
  rows+=("album-song-${set%%:*}.${set##*:}|tag-set album-song.${set##*:} ${set%%:*} $tag_sets_hash")
done

# The same song as the formats' reference encoders write it (libFLAC's flac, libvorbis's oggenc, libopus's
# opusenc, LAME's lame: a VBR file whose first frame holds the LAME header with ReplayGain, and a CBR one without
# that frame), with their own vendor strings and the keys in the case they write them; two Ogg streams one after
# the other (a chained file).
rows+=(
  "album-song.wav|ffmpeg $TONE1 -c:a pcm_s16le"
  "album-song-reference.flac|reference flac album-song.wav"
  "album-song-reference.ogg|reference oggenc album-song.wav"
  "album-song-reference.opus|reference opusenc album-song.wav"
  "album-song-lame.mp3|reference lame album-song.wav"
  "album-song-lame-cbr.mp3|reference lame-cbr album-song.wav"
  "album-song-chained.ogg|concat album-song.ogg album-song-reference.ogg"
)
# A phone's video: QuickTime metadata keys (a place, the maker and model) beside an artist.
rows+=(
  "phone.mov|ffmpeg -f lavfi -i testsrc2=size=64x48:rate=10:duration=1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -movflags use_metadata_tags -metadata com.apple.quicktime.location.ISO6709=+48.8583+002.2945+035.000/ -metadata com.apple.quicktime.make=Apple -metadata com.apple.quicktime.model=iPhone -metadata artist=Someone -f mov"
)

# A write-back long enough to be quit in the middle of: a minute and a half of noise (its FLAC frames barely
# compress), nearly a thousand packets.
rows+=(
  "writeback-song.flac|ffmpeg -f lavfi -i anoisesrc=d=90:c=pink:r=44100:a=0.2:seed=11 -c:a flac $ALBUM_SONG -metadata track=3/12"
)

# Audio track switches: two tones long enough that a loaded machine never reaches the end while a test switches.
# Real-world conversion inputs: a broadcast clock far from 0, a DVD-style programme stream (its AC-3 repeats one
# time stamp), a phone's portrait video (display matrix -90 degrees), a video stream whose every packet the noise
# filter took (the conversion fails only after its output is made), programme streams whose video gives a
# presentation time to one picture in five (without and with B-pictures) and styled subtitles with their font.
rows+=(
  "late.ts|ffmpeg -f lavfi -i testsrc2=size=160x120:rate=25:duration=5 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=5 -map 0:v -map 1:a -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 25 -c:a mp2 -b:a 64k -output_ts_offset 3600 -f mpegts"
  "dvd.mpg|ffmpeg -f lavfi -i testsrc2=size=64x48:duration=10 -f lavfi -i sine=duration=10 -ac 6 -c:v mpeg2video -c:a ac3 -b:a 96k -f dvd"
  "landscape.mov|ffmpeg -f lavfi -i testsrc2=size=640x360:rate=25:duration=1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -f mov"
  "portrait.mov|ffmpeg -i \$out/landscape.mov -c copy -metadata:s:v:0 rotate=270 -f mov"
  "no-pictures.mkv|ffmpeg -f lavfi -i testsrc2=size=64x48:rate=10:duration=1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -bsf:v noise=amount=1"
  "no-pts.mpg|ffmpeg -f lavfi -i testsrc2=size=64x48:rate=25:duration=4 -f lavfi -i sine=duration=4 -c:v mpeg2video -bf 0 -c:a mp2 -bsf:v 'setts=pts=if(mod(N\\,5)\\,NOPTS\\,PTS)' -f vob"
  "no-pts-reordered.mpg|ffmpeg -f lavfi -i testsrc2=size=64x48:rate=25:duration=4 -f lavfi -i sine=duration=4 -c:v mpeg2video -bf 2 -c:a mp2 -bsf:v 'setts=pts=if(mod(N\\,5)\\,NOPTS\\,PTS)' -f vob"
  "styled-subs.mkv|ffmpeg -f lavfi -i testsrc2=size=64x48:rate=10:duration=1 -i \$IN/two-cues.ass -map 0:v -map 1:s -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:s ass -attach \$IN/tiny.ttf -metadata:s:t:0 mimetype=application/x-truetype-font"
)

# A spliced recording: two MPEG-TS runs with different clocks joined byte for byte, so the clock steps back from
# 106 s to 11 s (libavformat shows it as a jump forward past the 33-bit wrap).
rows+=(
  "splice-a.ts|ffmpeg -f lavfi -i testsrc2=size=160x120:rate=25:duration=5 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=5 -map 0:v -map 1:a -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 25 -c:a aac -b:a 64k -output_ts_offset 100 -f mpegts"
  "splice-b.ts|ffmpeg -f lavfi -i testsrc2=size=160x120:rate=25:duration=5 -f lavfi -i sine=frequency=880:sample_rate=48000:duration=5 -map 0:v -map 1:a -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 25 -c:a aac -b:a 64k -output_ts_offset 10 -f mpegts"
  "spliced.ts|concat splice-a.ts splice-b.ts"
)

# Spliced recordings with marks: each part is 5 s of black pictures with one white picture at 2 s and silence with
# a 0.1 s beep at 2 s, so a part's sound-to-picture offset can be read after every splice. MPEG-TS parts whose
# clocks step back from 106 s to 11 s (shown as a jump forward past the 33-bit wrap) and forward again, a part
# whose sound runs 0.5 s past its pictures, and a step back of 3 s; DVD-style programme streams joined to
# themselves (both start near 0.5 s), once after a part whose sound runs 0.5 s past its pictures.
MARKV="-f lavfi -i 'color=c=black:s=64x48:r=25:d=5,drawbox=c=white:t=fill:enable=eq(n\\,50)'"
MARKA="-f lavfi -i 'aevalsrc=if(between(t\\,2\\,2.1)\\,0.8*sin(2*PI*1000*t)\\,0):s=48000:d=5'"
MARKA_LONG="-f lavfi -i 'aevalsrc=if(between(t\\,2\\,2.1)\\,0.8*sin(2*PI*1000*t)\\,0):s=48000:d=5.5'"
MARK_TS="-c:v libx264 -preset veryfast -pix_fmt yuv420p -g 25 -c:a aac -b:a 64k -f mpegts"
MARK_PS="-c:v mpeg2video -c:a mp2 -b:a 64k -f vob"
rows+=(
  "mark-a.ts|ffmpeg $MARKV $MARKA $MARK_TS -output_ts_offset 100"
  "mark-b.ts|ffmpeg $MARKV $MARKA $MARK_TS -output_ts_offset 10"
  "mark-step.ts|ffmpeg $MARKV $MARKA $MARK_TS -output_ts_offset 102"
  "mark-long-sound.ts|ffmpeg $MARKV $MARKA_LONG $MARK_TS -output_ts_offset 100"
  "marks-spliced.ts|concat mark-a.ts mark-b.ts mark-a.ts"
  "marks-long-sound.ts|concat mark-long-sound.ts mark-b.ts"
  "marks-step-back.ts|concat mark-a.ts mark-step.ts"
  "mark.mpg|ffmpeg $MARKV $MARKA $MARK_PS"
  "mark-long-sound.mpg|ffmpeg $MARKV $MARKA_LONG $MARK_PS"
  "marks-twice.mpg|concat mark.mpg mark.mpg"
  "marks-long-sound.mpg|concat mark-long-sound.mpg mark.mpg"
)

rows+=(
  "two-tones-20s.mkv|ffmpeg -f lavfi -i testsrc2=size=64x48:rate=10:duration=20 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=20 -f lavfi -i sine=frequency=880:sample_rate=48000:duration=20 -map 0:v -map 1:a -map 2:a -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -ac 2 -metadata:s:a:0 language=eng -metadata:s:a:1 language=deu"
)

# Sound placed by its timestamps: 8 s of numbered pictures with a tone at 0.48 s past every second, 30 ms long, its
# pitch naming the second (600 Hz, 700 Hz, ...), in H.264 and Opus in Matroska: whole; with the audio packets of
# 2-5 s removed (a hole); with holes of 0.3 s and 2 s; starting 2 s after the pictures; ending 2 s and 0.2 s before
# them. And an MPEG-TS sound whose second part starts 0.3 s before the first one ends (an overlap).
PLACED_V="-f lavfi -i testsrc2=size=160x120:rate=25:duration=8"
placed_tones() {
  printf "%s" "-f lavfi -i 'aevalsrc=0.5*cos(2*PI*(600+100*floor(t))*(t-floor(t)-0.48))*between(t-floor(t)\\,0.48\\,0.51):s=48000:d=$1'"
}
PLACED_A=$(placed_tones 8)
PLACED_MKV="-map 0:v -map 1:a -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 25 -c:a libopus -b:a 64k -f matroska"
rows+=(
  "placed-whole.mkv|ffmpeg $PLACED_V $PLACED_A $PLACED_MKV"
  "placed-hole.mkv|ffmpeg $PLACED_V $PLACED_A -af 'aselect=not(between(t\\,2\\,5))' $PLACED_MKV"
  "placed-gaps.mkv|ffmpeg $PLACED_V $PLACED_A -af 'aselect=not(between(t\\,1.6\\,1.9)+between(t\\,3.6\\,5.6))' $PLACED_MKV"
  "placed-late.mkv|ffmpeg $PLACED_V $PLACED_A -af 'aselect=gte(t\\,2)' $PLACED_MKV"
  "placed-early-end.mkv|ffmpeg $PLACED_V $PLACED_A -af 'aselect=lt(t\\,6)' $PLACED_MKV"
  "placed-early-end-short.mkv|ffmpeg $PLACED_V $PLACED_A -af 'aselect=lt(t\\,7.8)' $PLACED_MKV"
  "placed-overlap-a.ts|ffmpeg $(placed_tones 4) -c:a mp2 -b:a 128k -output_ts_offset 10 -f mpegts"
  "placed-overlap-b.ts|ffmpeg $(placed_tones 4) -c:a mp2 -b:a 128k -output_ts_offset 13.7 -f mpegts"
  "placed-overlap.ts|concat placed-overlap-a.ts placed-overlap-b.ts"
)

# One time line for sound and pictures, with the tones of placed-*: a timestamp damaged in place (one Matroska or
# WebM block moved from 6 s by 30 s, one MPEG-TS audio PES by 8 s or an hour, one Ogg Opus page by an hour, Matroska
# sound stamped an hour ahead from 6 s on, which its muxer stores after all the pictures), clocks
# that start again (chained Ogg Vorbis and Opus, a short part between long ones, audio-only MPEG-TS stepping back
# 5 s and 33 s), MPEG-TS sound with holes of 2 s and 14 s under pictures that go on, and three 5 s MPEG-TS parts
# joined as recorders split them (the clock steps back 95 s, then on again), their tones naming the joined seconds;
# each part's sound is 208 whole MP2 frames, so that it ends with its pictures and the next part starts at 5 s.
TL_V12="-f lavfi -i testsrc2=size=160x120:rate=25:duration=12"
TL_V5="-f lavfi -i testsrc2=size=160x120:rate=25:duration=5"
# The tones of placed_tones for the seconds from $1 on, $2 seconds of them: the parts of a splice name their seconds
# on the joined time line.
tones_from() {
  printf "%s" "-f lavfi -i 'aevalsrc=0.5*cos(2*PI*(600+100*floor(t+$1))*(t-floor(t)-0.48))*between(t-floor(t)\\,0.48\\,0.51):s=48000:d=$2'"
}
TL_TS="-map 0:v -map 1:a -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 25 -c:a mp2 -b:a 128k -f mpegts"
TL_OGG_OPUS="-c:a libopus -b:a 64k -f ogg"
TL_OGG_VORBIS="-c:a libvorbis -q:a 3 -f ogg"
TL_RADIO="-c:a mp2 -b:a 128k -f mpegts"
retime_hash=$(sha1sum "$(cd "$(dirname "$0")" && pwd)/fixtures/retime.py" | cut -c1-12)
rows+=(
  "timeline-12s.mkv|ffmpeg $TL_V12 $(placed_tones 12) $PLACED_MKV"
  "timeline-12s.webm|ffmpeg $TL_V12 $(placed_tones 12) -map 0:v -map 1:a -c:v libvpx -deadline realtime -cpu-used 8 -g 25 -c:a libopus -b:a 64k -f webm"
  "timeline-12s.ts|ffmpeg $TL_V12 $(placed_tones 12) $TL_TS"
  "timeline-12s.opus|ffmpeg $(placed_tones 12) $TL_OGG_OPUS"
  "damaged-30s.mkv|retime mkv-block timeline-12s.mkv 2 6 30 $retime_hash"
  "damaged-30s.webm|retime mkv-block timeline-12s.webm 2 6 30 $retime_hash"
  "damaged-8s.ts|retime ts-pes timeline-12s.ts 6 8 $retime_hash"
  "damaged-1h.ts|retime ts-pes timeline-12s.ts 6 3600 $retime_hash"
  "damaged-1h.opus|retime ogg-granule timeline-12s.opus 6 3600 48000 $retime_hash"
  "sound-jumps-1h.mkv|ffmpeg $TL_V12 $(placed_tones 12) -af 'asetpts=if(gte(T\\,6)\\,PTS+3600/TB\\,PTS)' $PLACED_MKV"
  "chain-4s.ogg|ffmpeg $(placed_tones 4) $TL_OGG_VORBIS"
  "chain-1s.ogg|ffmpeg $(placed_tones 1) $TL_OGG_VORBIS"
  "chain-6s.opus|ffmpeg $(placed_tones 6) $TL_OGG_OPUS"
  "chain-4s.opus|ffmpeg $(placed_tones 4) $TL_OGG_OPUS"
  "chained.ogg|concat chain-4s.ogg chain-4s.ogg"
  "chained-short.ogg|concat chain-4s.ogg chain-1s.ogg chain-4s.ogg"
  "chained.opus|concat chain-6s.opus chain-4s.opus"
  "radio-a.ts|ffmpeg $(placed_tones 8) $TL_RADIO -output_ts_offset 50"
  "radio-b5.ts|ffmpeg $(placed_tones 8) $TL_RADIO -output_ts_offset 53"
  "radio-b33.ts|ffmpeg $(placed_tones 8) $TL_RADIO -output_ts_offset 25"
  "radio-back-5s.ts|concat radio-a.ts radio-b5.ts"
  "radio-back-33s.ts|concat radio-a.ts radio-b33.ts"
  "hole-2s.ts|ffmpeg $PLACED_V $PLACED_A -af 'aselect=not(between(t\\,2\\,4))' $TL_TS"
  "tones-part-a.ts|ffmpeg $TL_V5 $(tones_from 0 4.992) $TL_TS -output_ts_offset 100"
  "tones-part-b.ts|ffmpeg $TL_V5 $(tones_from 5 4.992) $TL_TS -output_ts_offset 10"
  "tones-part-c.ts|ffmpeg $TL_V5 $(tones_from 10 4.992) $TL_TS -output_ts_offset 100"
  "tones-spliced.ts|concat tones-part-a.ts tones-part-b.ts tones-part-c.ts"
  "hole-14s.ts|ffmpeg -f lavfi -i testsrc2=size=160x120:rate=25:duration=20 $(placed_tones 20) -af 'aselect=not(between(t\\,3\\,17))' $TL_TS"
)

# Every build tree gets the same bytes: without bitexact the Matroska and Ogg muxers write random identifiers, and
# x264 picks its thread count, and with it its output, from the processors the process may use.
bitexact="-fflags +bitexact -threads 1"

make_row() {
  local name=$1 recipe=$2 tmp="$out/.tmp-$1"
  set -- $recipe
  case $1 in
    ffmpeg)
      shift
      eval "ffmpeg -nostdin -hide_banner -loglevel error -y $* $bitexact \"\$tmp\"" ;;
    random)
      # SHA-256 of the seed and a counter, block after block: every build tree gets the same bytes. About one
      # random file in a hundred opens as some format, so the bytes are checked to be refused.
      perl -MDigest::SHA=sha256 -e 'my ($n, $seed) = @ARGV; my $d = ""; my $i = 0;
        $d .= sha256($seed . ":" . $i++) while length($d) < $n; print substr($d, 0, $n);' "$2" "$3" > "$tmp"
      if ffprobe -v quiet "$tmp"; then
        echo "make-fixtures: $name opens as media; choose another seed" >&2
        return 1
      fi ;;
    copy-head)
      head -c "$3" "$out/$2" > "$tmp" ;;
    mkv-duration)
      # The Segment's Duration is an 8-byte float (ID 44 89, size 88); "none" turns it into a Void element of
      # the same length.
      perl -e '
        local $/; open(my $in, "<:raw", $ARGV[0]) or die "$!\n"; my $d = <$in>; close $in;
        my $at = index($d, "\x44\x89\x88"); die "no duration element\n" if $at < 0;
        if ($ARGV[1] eq "none") { substr($d, $at, 2) = "\xEC\x89"; }
        else { substr($d, $at + 3, 8) = pack("d>", $ARGV[1]); }
        open(my $out, ">:raw", $ARGV[2]) or die "$!\n"; print $out $d; close $out;' "$out/$2" "$3" "$tmp" ;;
    concat)
      shift
      (cd "$out" && cat "$@") > "$tmp" ;;
    wav-rate)
      # A WAV whose header claims another sample rate (and the byte rate that goes with it); the samples are kept.
      perl -e '
        local $/; open(my $in, "<:raw", $ARGV[0]) or die "$!\n"; my $d = <$in>; close $in;
        my $at = index($d, "fmt "); die "no fmt chunk\n" if $at < 0;
        my $align = unpack("v", substr($d, $at + 20, 2));
        substr($d, $at + 12, 8) = pack("VV", $ARGV[1], $ARGV[1] * $align);
        open(my $out, ">:raw", $ARGV[2]) or die "$!\n"; print $out $d; close $out;' "$out/$2" "$3" "$tmp" ;;
    flac-rate)
      # STREAMINFO is the first metadata block: after "fLaC" and its 4-byte header come the block sizes (4
      # bytes) and frame sizes (6 bytes), then the rate in the next 20 bits. The frames keep their own rate codes.
      perl -e '
        local $/; open(my $in, "<:raw", $ARGV[0]) or die "$!\n"; my $d = <$in>; close $in;
        die "not FLAC\n" unless substr($d, 0, 4) eq "fLaC" && (ord(substr($d, 4, 1)) & 0x7F) == 0;
        my $rate = $ARGV[1]; my $at = 18;
        substr($d, $at, 1) = chr(($rate >> 12) & 0xFF);
        substr($d, $at + 1, 1) = chr(($rate >> 4) & 0xFF);
        substr($d, $at + 2, 1) = chr((($rate & 0xF) << 4) | (ord(substr($d, $at + 2, 1)) & 0x0F));
        open(my $out, ">:raw", $ARGV[2]) or die "$!\n"; print $out $d; close $out;' "$out/$2" "$3" "$tmp" ;;
    wav-nomask)
      # A six-channel WAV whose extensible header names no speakers (channel mask 0): channels of no known order.
      perl -e '
        local $/; open(my $in, "<:raw", $ARGV[0]) or die "$!\n"; my $d = <$in>; close $in;
        my $at = index($d, "fmt "); die "no fmt chunk\n" if $at < 0;
        die "not an extensible header\n" unless unpack("v", substr($d, $at + 8, 2)) == 0xFFFE;
        substr($d, $at + 28, 4) = pack("V", 0);
        open(my $out, ">:raw", $ARGV[1]) or die "$!\n"; print $out $d; close $out;' "$out/$2" "$tmp" ;;
    dvb-subtitles)
      mkdir -p "$out/.tools"
      # shellcheck disable=SC2046
      g++ -std=c++20 -O1 -Wall -Wextra -o "$dvb_tool" "$fixture_src/dvb-subtitles.cpp" \
        $(pkg-config --cflags --libs libavformat libavcodec libavutil)
      "$dvb_tool" "$out/$2" "$tmp" ;;
    source-file)
      cp "$fixture_src/$2" "$tmp" ;;
    retime)
      # One packet's timestamp moved in place (scripts/fixtures/retime.py); the last word is the script's hash.
      mode=$2 src=$3
      shift 3
      /usr/bin/python3 "$fixture_src/retime.py" "$mode" "$out/$src" "$tmp" "${@:1:$#-1}" ;;
    ogg-covers)
      # Covers as taggers put them into Ogg comments: FLAC picture blocks in base64 under METADATA_BLOCK_PICTURE,
      # written by mutagen. Each picture: image:MIME type:width:height:picture type:description ("_" for a space).
      cp "$out/$2" "$tmp"
      shift 2
      /usr/bin/python3 - "$tmp" "$out" "$@" <<'PY'
import base64, sys, mutagen
from mutagen.flac import Picture
target, folder, covers = sys.argv[1], sys.argv[2], sys.argv[3:]
blocks = []
for cover in covers:
    image, mime, width, height, kind, description = cover.split(':')
    picture = Picture()
    with open(folder + '/' + image, 'rb') as f:
        picture.data = f.read()
    picture.mime, picture.desc = mime, description.replace('_', ' ')
    picture.width, picture.height, picture.depth, picture.type = int(width), int(height), 24, int(kind)
    blocks.append(base64.b64encode(picture.write()).decode('ascii'))
song = mutagen.File(target)
song['METADATA_BLOCK_PICTURE'] = blocks
song.save()
PY
      ;;
    reference)
      case $2 in
        flac) flac -s -f -T "TITLE=Third Song" -T "ARTIST=Old Artist" -T "ALBUM=Old Album" -T "TRACKNUMBER=3" \
          -T "TRACKTOTAL=12" -o "$tmp" "$out/$3" ;;
        oggenc) oggenc -Q -s 7 -t "Third Song" -a "Old Artist" -l "Old Album" -N 3 -c "tracktotal=12" \
          -o "$tmp" "$out/$3" ;;
        opusenc) opusenc --quiet --serial 7 --title "Third Song" --artist "Old Artist" --album "Old Album" \
          --comment "tracknumber=3/12" "$out/$3" "$tmp" ;;
        lame) lame --quiet --replaygain-accurate -V 4 --tt "Third Song" --ta "Old Artist" --tl "Old Album" --tn 3/12 \
          "$out/$3" "$tmp" ;;
        lame-cbr) lame --quiet -b 64 -t --tt "Third Song" --ta "Old Artist" --tl "Old Album" --tn 3/12 \
          "$out/$3" "$tmp" ;;
      esac ;;
    tag-set)
      cp "$out/$2" "$tmp"
      /usr/bin/python3 "$fixture_src/tag-sets.py" "$tmp" "$3" "$out" ;;
    *)
      echo "make-fixtures: unknown recipe for $name: $1" >&2; return 1 ;;
  esac
  mv -f "$tmp" "$out/$name"
}


# Cover art, thumbnails and WebVTT export. The DVB bitmap subtitle track comes from a small program built here
# (scripts/fixtures/dvb-subtitles.cpp); its source's hash is part of the row, so a change to it remakes the file.
# Its two pictures, re-encoded for DVD, are the picture file of a VobSub pair (the test writes the index).
fixture_src=$(cd "$(dirname "$0")" && pwd)/fixtures
dvb_tool="$out/.tools/dvb-subtitles"
dvb_hash=$(sha1sum "$fixture_src/dvb-subtitles.cpp" | cut -c1-12)
rows+=(
  "cover-huge.mp3|ffmpeg -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -f lavfi -i color=c=green:size=9000x9000:duration=1 -map 0:a -map 1:v -c:a libmp3lame -b:a 64k -c:v png -frames:v 1 -disposition:v attached_pic -id3v2_version 3"
  "frame-1080.mp4|ffmpeg -f lavfi -i testsrc2=size=1920x1080:rate=10:duration=1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p"
  "sar-extreme.mp4|ffmpeg -f lavfi -i testsrc2=size=16x4096:rate=10:duration=0.3 -vf setsar=sar=4000/1:max=4000 -c:v libx264 -preset ultrafast -pix_fmt yuv420p"
  "video-no-duration.mkv|mkv-duration video-only.mkv none"
  "fullrange-greys.mkv|ffmpeg -f lavfi -i color=c=0x202020:size=64x48:rate=10:duration=0.5 -vf drawbox=x=32:y=0:w=32:h=48:color=0xE0E0E0:t=fill,scale=out_range=full -c:v ffv1 -pix_fmt yuv420p -color_range pc"
  "subs-no-packets.mkv|ffmpeg -f lavfi -i testsrc2=size=64x48:rate=10:duration=1 -itsoffset 10 -i \$IN/two-cues.srt -map 0:v -map 1:s -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:s srt -t 1"
  "dvb-subs.mkv|dvb-subtitles clip.mp4 $dvb_hash"
  "vobsub.sub|ffmpeg -canvas_size 320x240 -i \$out/dvb-subs.mkv -map 0:s:0 -c:s dvdsub -f vob"
)

# The Cast v2 test receiver's key and self-signed certificate (key first), kept in the repository so that every
# fixture tree is the same. A test key only: its clients never check certificates.
receiver_hash=$(sha1sum "$fixture_src/kvr-test-receiver.pem" | cut -c1-12)
rows+=(
  "kvr-test-receiver.pem|source-file kvr-test-receiver.pem $receiver_hash"
)

# Library covers: a folder image larger than the cover cache keeps (4096 on its longer side).
rows+=(
  "folder-6000x4000.png|ffmpeg -f lavfi -i color=c=0x3060C0:size=6000x4000 -vf drawbox=x=0:y=0:w=3000:h=4000:color=0xC06030:t=fill -frames:v 1"
)

# Audio re-encoding and subtitle conversion: a 5.1 WAV, a 36 kHz mono tone (equally far from two Opus rates),
# and a Matroska file with an ASS track.
rows+=(
  "surround51.wav|ffmpeg -f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 -ac 6 -c:a pcm_s16le"
  "tone36k.wav|ffmpeg -f lavfi -i sine=frequency=440:sample_rate=36000:duration=2 -c:a pcm_s16le"
  "ass-subs.mkv|ffmpeg -f lavfi -i testsrc2=size=64x48:rate=10:duration=3 -i \$IN/two-cues.srt -map 0:v -map 1:s -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:s ass"
  "six-nomask.wav|wav-nomask surround51.wav"
)

# Video re-encoding: a single video frame with 2 s of sound, 300 pictures at 30/s in Matroska (time base 1/1000)
# and in MOV, and a variable-frame-rate clip whose frames come in pairs 10 ms apart (two frames to one tick of a
# 1/frame-rate time base).
rows+=(
  "one-frame-sound.mkv|ffmpeg -f lavfi -i testsrc2=size=64x48:rate=10:duration=0.1 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 -map 0:v -map 1:a -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac"
  "thirty-fps.mkv|ffmpeg -f lavfi -i testsrc2=size=160x120:rate=30:duration=10 -c:v libx264 -preset ultrafast -pix_fmt yuv420p"
  "thirty-fps.mov|ffmpeg -i \$out/thirty-fps.mkv -c copy -f mov"
  "thirty-fps-bframes.mkv|ffmpeg -f lavfi -i testsrc2=size=160x120:rate=30:duration=2 -c:v libx264 -preset veryfast -pix_fmt yuv420p"
  "thirty-fps-bframes.mov|ffmpeg -i \$out/thirty-fps-bframes.mkv -c copy -f mov"
  "vfr-pairs.mkv|ffmpeg -f lavfi -i testsrc2=size=64x48:rate=20:duration=2 -vf 'settb=1/1000,setpts=(floor(N/2)*0.1+mod(N\\,2)*0.01)/TB' -fps_mode passthrough -enc_time_base:v 1:1000 -c:v libx264 -preset ultrafast -pix_fmt yuv420p"
)

# Burn-in: a flat mid-grey picture, so a half-transparent box shows how the overlay is blended.
rows+=(
  "grey.mkv|ffmpeg -f lavfi -i color=c=0x808080:size=320x240:rate=25:duration=2 -c:v libx264 -preset ultrafast -qp 0 -pix_fmt yuv420p"
)

# Casting to a real DLNA renderer: a few seconds each, so an item plays to its end within a test.
rows+=(
  "six-seconds.mp3|ffmpeg -f lavfi -i sine=frequency=440:sample_rate=44100:duration=6 -c:a libmp3lame -b:a 64k"
  "four-seconds.ts|ffmpeg -f lavfi -i testsrc2=size=160x120:rate=25:duration=4 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=4 -map 0:v -map 1:a -ac 2 -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 25 -bf 0 -c:a aac -b:a 64k -shortest -f mpegts"
  # A cast that starts in the middle: long enough that a start at 30 s is far from both ends.
  "sixty-seconds.mp4|ffmpeg -f lavfi -i testsrc2=size=160x120:rate=10:duration=60 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=60 -map 0:v -map 1:a -ac 2 -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 10 -c:a aac -b:a 64k -shortest -movflags +faststart"
)

# Cast plans: codec and container pairs that receivers take or refuse, an MP4 whose second audio track is not
# the default one, a file of about 10 Mbit/s (filler data holds x264 to the rate), two subtitle tracks of
# different languages, and a clip with a subtitle file of its own name beside it.
cp "$IN/two-cues.srt" "$out/cast-sidecar.srt"
rows+=(
  "cast-h264-ac3.mp4|ffmpeg -f lavfi -i testsrc2=size=64x48:rate=10:duration=1 -f lavfi -i sine=sample_rate=48000:duration=1 -map 0:v -map 1:a -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a ac3 -b:a 96k"
  "cast-vp9-opus.webm|ffmpeg -f lavfi -i testsrc2=size=64x48:rate=10:duration=1 -f lavfi -i sine=sample_rate=48000:duration=1 -map 0:v -map 1:a -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 100k -c:a libopus -b:a 32k"
  "cast-vp9.mkv|ffmpeg -f lavfi -i testsrc2=size=64x48:rate=10:duration=1 -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 100k"
  "cast-hevc.mkv|ffmpeg -f lavfi -i testsrc2=size=64x48:rate=10:duration=1 -c:v libx265 -preset ultrafast -x265-params log-level=error -pix_fmt yuv420p"
  "cast-two-audio.mp4|ffmpeg -f lavfi -i testsrc2=size=64x48:rate=10:duration=1 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -f lavfi -i sine=frequency=880:sample_rate=48000:duration=1 -map 0:v -map 1:a -map 2:a -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -b:a 64k -disposition:a:0 default -disposition:a:1 0"
  "cast-h264-aac.mkv|ffmpeg -i \$out/clip.mp4 -c copy"
  "cast-10mbit.mp4|ffmpeg -f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -b:v 10M -minrate 10M -maxrate 10M -bufsize 2M -x264-params nal-hrd=cbr"
  "cast-sidecar.mp4|ffmpeg -f lavfi -i testsrc2=size=64x48:rate=10:duration=1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p"
  "cast-subtitle-languages.mkv|ffmpeg -f lavfi -i testsrc2=size=64x48:rate=10:duration=3 -i \$IN/two-cues.srt -i \$IN/two-cues.srt -map 0:v -map 1:s -map 2:s -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:s srt -metadata:s:s:0 language=eng -metadata:s:s:1 language=deu -disposition:s:0 default -disposition:s:1 0"
)

# Remote playback: a 100 s H.264/AAC MP4 that AirPlay takes as it is (seeks near its end), and an audio file of
# 605 s whose conversion starts near its end (the receiver's clock moved onto the file's time line).
rows+=(
  "hundred-seconds.mp4|ffmpeg -f lavfi -i testsrc2=size=64x48:rate=5:duration=100 -f lavfi -i sine=frequency=440:sample_rate=8000:duration=100 -map 0:v -map 1:a -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 10 -c:a aac -b:a 16k -ac 1"
  "ten-minutes-five-seconds.mkv|ffmpeg -f lavfi -i sine=frequency=440:sample_rate=8000:duration=605 -c:a libvorbis -ac 1"
)

made=0
for row in "${rows[@]}"; do
  name=${row%%|*}
  recipe=${row#*|}
  stamp="$out/.$name.recipe"
  if [ -f "$out/$name" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$bitexact $recipe" ]; then
    continue
  fi
  make_row "$name" "$recipe"
  printf '%s' "$bitexact $recipe" > "$stamp"
  made=$((made + 1))
done
echo "make-fixtures: $made made, ${#rows[@]} in the table, in $out"
