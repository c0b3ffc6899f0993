// Keeps the pictures the user is likely to open next fetched and decoded, so that a switch does not
// start fetching and decoding a large photo only after its annotations have arrived. Holds at most
// `limit` pictures, dropping the one warmed longest ago.
import type { PictureSource, ReadyPicture } from '../picture';
import { afterNextPaint } from './afterPaint';

interface Held {
  picture: ReadyPicture;
  arrived: Promise<ReadyPicture | null>;
  loaded: boolean;
}

export class PictureWarmer implements PictureSource {
  private held = new Map<string, Held>();

  // `prepare` makes the screen copy of a loaded picture; without it the picture is only decoded.
  constructor(
    private readonly limit = 2,
    private readonly prepare?: (img: HTMLImageElement) => HTMLCanvasElement | null,
  ) {}

  warm(url: string): void {
    const had = this.held.get(url);
    this.held.delete(url);
    if (had) {
      this.held.set(url, had);
      return;
    }
    const img = new Image();
    img.decoding = 'async';
    const picture: ReadyPicture = { img, copy: null };
    const prepare = this.prepare;
    // its promise is set right below, before the picture can arrive
    const held = { picture, loaded: false } as Held;
    held.arrived = new Promise<ReadyPicture | null>((resolve) => {
      img.onload = () => {
        held.loaded = true;
        resolve(picture);
        // The copy decodes the photo on the page's thread: it waits for the frame being made
        // rather than hold up a switch under way, and is not left for an idle moment, which
        // seldom comes while the user goes through pictures quickly. A switch that needs it
        // sooner makes it.
        if (prepare)
          afterNextPaint(() => {
            if (!picture.copy && this.held.get(url)?.picture === picture) picture.copy = prepare(img);
          });
      };
      img.onerror = () => resolve(null);
    });
    img.src = url;
    // a full decode would be wasted on a picture only ever drawn small
    if (!prepare) img.decode?.().catch(() => undefined);
    this.held.set(url, held);
    // the oldest goes first
    while (this.held.size > this.limit) this.held.delete(this.held.keys().next().value as string);
  }

  // The picture for `url` once it has arrived (null if it could not be had), or null when it is
  // not held.
  picture(url: string): Promise<ReadyPicture | null> | null {
    return this.held.get(url)?.arrived ?? null;
  }

  arrived(url: string): ReadyPicture | null {
    const h = this.held.get(url);
    return h?.loaded ? h.picture : null;
  }

  clear(): void {
    this.held.clear();
  }
}
