// The photo under the shapes, drawn from a copy the size it has on screen: a software canvas
// rescales the whole source on every draw, and a 24-megapixel photo is too much for that.

// Headroom over the wanted width, so a few steps of zoom reuse the same copy.
const HEADROOM = 1.5;

// Width in device pixels the whole picture covers on screen at scale `s`.
export function screenWidthOf(imgW: number, s: number, pixelRatio: number): number {
  return Math.max(1, Math.ceil(imgW * s * pixelRatio));
}

// The picture to draw for a wanted screen width: null keeps the one on show, 'full' draws the
// decoded original, a number asks for a copy that many pixels wide.
export function pictureNeed(natural: number, wanted: number, shown: number | null): number | 'full' | null {
  if (wanted * HEADROOM >= natural) return shown === natural ? null : 'full';
  if (shown != null && shown !== natural && shown >= wanted) return null;
  return Math.ceil(wanted * HEADROOM);
}

// Whether a loaded rendition `natural` pixels wide has too few for a screen width of `wanted`: only
// one smaller than the original (imgW) can run out, and then the original is needed.
export function renditionRunsOut(natural: number, imgW: number, wanted: number): boolean {
  return natural > 0 && natural < imgW && wanted > natural;
}

// One scaled draw into a canvas of that width. Drawn small, a JPEG is decoded at a fraction of
// its size, which a resizing createImageBitmap does not do (it decodes all of it first).
export function screenCopy(img: HTMLImageElement, width: number): HTMLCanvasElement | null {
  const c = document.createElement('canvas');
  c.width = width;
  c.height = Math.max(1, Math.round((width * img.naturalHeight) / img.naturalWidth));
  let g: CanvasRenderingContext2D | null = null;
  try {
    g = c.getContext('2d');
  } catch {
    g = null;
  }
  if (!g) return null;
  g.drawImage(img, 0, 0, c.width, c.height);
  return c;
}

// A picture fetched ahead, with its screen copy when one could be made.
export interface ReadyPicture {
  img: HTMLImageElement;
  copy: HTMLCanvasElement | null;
}

// Pictures fetched ahead, by address.
export interface PictureSource {
  // once it has arrived (null if it could not be had); null when it is not held
  picture(url: string): Promise<ReadyPicture | null> | null;
  // the picture when it has arrived already, so a switch can draw it without waiting a turn
  arrived(url: string): ReadyPicture | null;
}
