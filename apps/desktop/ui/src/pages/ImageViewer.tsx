import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { Button, Modal, Spin } from 'antd';
import { FormOutlined, LeftOutlined, RightOutlined } from '@ant-design/icons';
import { uiText } from '../i18n';
import { imageUrl } from '../transport';
import type { ImageItem } from '../types';

export interface ImageViewerProps {
  projectPath: string;
  items: ImageItem[];
  index: number | null;
  onIndex: (index: number | null) => void;
  onAnnotate?: (imageId: number) => void;
}

interface Loaded {
  id: number;
  src: string;
  w: number;
  h: number;
  img: HTMLImageElement | null;
}

export function fitSize(imgW: number, imgH: number, boxW: number, boxH: number): { w: number; h: number } {
  if (imgW <= 0 || imgH <= 0 || boxW <= 0 || boxH <= 0) return { w: 0, h: 0 };
  const scale = Math.min(boxW / imgW, boxH / imgH);
  return { w: Math.floor(imgW * scale), h: Math.floor(imgH * scale) };
}

export default function ImageViewer({ projectPath, items, index, onIndex, onAnnotate }: ImageViewerProps) {
  const item = index != null ? items[index] : undefined;
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [loading, setLoading] = useState(false);
  const [box, setBox] = useState({ w: 0, h: 0 });
  const boxRef = useRef<HTMLDivElement | null>(null);
  const canvasRef = useRef<HTMLCanvasElement | null>(null);
  const [boxEl, setBoxEl] = useState<HTMLDivElement | null>(null);

  const src = item ? imageUrl(projectPath, item.id) : null;

  useEffect(() => {
    if (!item || !src) {
      setLoaded(null);
      return;
    }
    let current = true;
    setLoading(true);
    const img = new Image();
    img.onload = async () => {
      try {
        if (typeof img.decode === 'function') await img.decode();
      } catch {
        // drawn anyway
      }
      if (!current) return;
      setLoaded({ id: item.id, src, w: img.naturalWidth || item.width, h: img.naturalHeight || item.height, img });
      setLoading(false);
    };
    img.onerror = () => {
      if (!current) return;
      setLoaded({ id: item.id, src, w: item.width, h: item.height, img: null });
      setLoading(false);
    };
    img.src = src;
    for (const n of [index! - 1, index! + 1]) {
      const near = items[n];
      if (near) new Image().src = imageUrl(projectPath, near.id);
    }
    return () => {
      current = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [src]);

  useLayoutEffect(() => {
    if (!boxEl) return;
    const measure = () => setBox({ w: boxEl.clientWidth, h: boxEl.clientHeight });
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(measure);
    ro.observe(boxEl);
    return () => ro.disconnect();
  }, [boxEl]);

  useEffect(() => {
    if (index == null) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'ArrowLeft' && index > 0) onIndex(index - 1);
      else if (e.key === 'ArrowRight' && index < items.length - 1) onIndex(index + 1);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [index, items.length, onIndex]);

  const fit = loaded ? fitSize(loaded.w, loaded.h, box.w, box.h) : { w: 0, h: 0 };
  const drawn = !!loaded?.img && fit.w > 0 && fit.h > 0;

  useEffect(() => {
    const c = canvasRef.current;
    if (!drawn || !c || !loaded?.img) return;
    const ratio = window.devicePixelRatio || 1;
    c.width = Math.round(fit.w * ratio);
    c.height = Math.round(fit.h * ratio);
    const g = c.getContext('2d');
    if (!g) return;
    g.imageSmoothingEnabled = true;
    g.imageSmoothingQuality = 'high';
    g.drawImage(loaded.img, 0, 0, c.width, c.height);
  }, [drawn, loaded, fit.w, fit.h]);

  const setBoxRef = (el: HTMLDivElement | null) => {
    boxRef.current = el;
    setBoxEl(el);
  };

  const last = items.length - 1;
  // While the next picture loads the previous one stays on screen, and so do its name and place.
  const shownIndex = loaded && loaded.src !== src ? items.findIndex((it) => it.id === loaded.id) : -1;
  const titleIndex = shownIndex >= 0 ? shownIndex : index;
  const titled = titleIndex != null ? items[titleIndex] : undefined;
  return (
    <Modal
      open={item != null}
      footer={null}
      width="86vw"
      centered
      transitionName=""
      maskTransitionName=""
      onCancel={() => onIndex(null)}
      title={
        titled ? (
          <div className="row" style={{ gap: 8 }}>
            <span>{titled.name}</span>
            <span className="dim" style={{ fontWeight: 'normal' }}>
              · {titled.width}×{titled.height} ·{' '}
              {uiText('本页第 {n} / {total} 张 · ← → 翻页', { n: titleIndex! + 1, total: items.length })}
            </span>
            {onAnnotate ? (
              <Button size="small" type="primary" icon={<FormOutlined />} onClick={() => onAnnotate(titled.id)}>
                {uiText('标注这张')}
              </Button>
            ) : null}
          </div>
        ) : null
      }
    >
      {item ? (
        <div style={{ position: 'relative' }}>
          <div className="viewer" ref={setBoxRef} style={{ overflow: 'hidden' }}>
            {drawn ? (
              <canvas ref={canvasRef} style={{ width: fit.w, height: fit.h }} />
            ) : loaded ? (
              <img src={loaded.src} alt="" style={{ maxWidth: '100%', maxHeight: '100%' }} />
            ) : null}
            {loading ? (
              <div
                style={{
                  position: 'absolute',
                  inset: 0,
                  display: 'flex',
                  alignItems: 'center',
                  justifyContent: 'center',
                  pointerEvents: 'none',
                }}
              >
                <Spin />
              </div>
            ) : null}
          </div>
          <Button
            shape="circle"
            icon={<LeftOutlined />}
            aria-label="previous"
            disabled={index === 0}
            onClick={() => onIndex(index! - 1)}
            style={{ position: 'absolute', top: '50%', left: 12 }}
          />
          <Button
            shape="circle"
            icon={<RightOutlined />}
            aria-label="next"
            disabled={index === last}
            onClick={() => onIndex(index! + 1)}
            style={{ position: 'absolute', top: '50%', right: 12 }}
          />
        </div>
      ) : null}
    </Modal>
  );
}
