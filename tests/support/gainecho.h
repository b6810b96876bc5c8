/* The gain/echo effect of the test plug-in: its signal code alone, in C, so
   that the plug-in library (built by the i686 mingw compiler), the card
   engine's tests and the native benchmark run the same code.

   Per channel: w[n] = x[n] + feedback * w[n - delay], y[n] = gain * w[n].
   w lives in a ring of tramFrames frames of channels floats (the engine's
   delay memory), the block starting at frame position of it. Without a
   ring, or with a delay outside 1..tramFrames, there is no echo: w = x. */
#ifndef GAINECHO_H
#define GAINECHO_H

#ifdef __cplusplus
extern "C" {
#endif

/* The parameters, as the plug-in keeps them in the program's registers. */
#define GAINECHO_PARAM_GAIN 0     /* linear factor */
#define GAINECHO_PARAM_DELAY 1    /* milliseconds */
#define GAINECHO_PARAM_FEEDBACK 2 /* factor of the delayed signal, below 1 */
#define GAINECHO_PARAMS 3

/* Frames of a delay in milliseconds at a rate: rounded to nearest. */
unsigned GainEchoDelayFrames(float ms, unsigned rate);

void GainEchoProcess(float* samples, unsigned frames, unsigned channels, float gain, unsigned delay, float feedback,
                     float* tram, unsigned tramFrames, unsigned position);

#ifdef __cplusplus
}
#endif

#endif
