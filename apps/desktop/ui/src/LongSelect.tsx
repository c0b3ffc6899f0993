import { useRef, useState, type ReactNode } from 'react';
import { Select, Tooltip, type SelectProps } from 'antd';

// The chosen value, with the whole text in a tooltip while its box cuts it short.
function CutText({ children }: { children: ReactNode }) {
  const ref = useRef<HTMLSpanElement | null>(null);
  const [cut, setCut] = useState(false);
  const measure = () => {
    const box = ref.current?.closest('.ant-select-selection-item') ?? ref.current;
    setCut(!!box && box.scrollWidth > box.clientWidth + 1);
  };
  return (
    <Tooltip title={cut ? children : undefined} placement="topLeft">
      <span ref={ref} onMouseEnter={measure}>
        {children}
      </span>
    </Tooltip>
  );
}

// A select for values that may be long (run and model names): the open list is as wide as its
// longest entry rather than the box, and a chosen value cut short shows in full on hover.
export default function LongSelect<V = unknown>(props: SelectProps<V>) {
  return (
    <Select<V>
      popupMatchSelectWidth={false}
      labelRender={({ label, value }) => <CutText>{label ?? String(value)}</CutText>}
      {...props}
    />
  );
}
